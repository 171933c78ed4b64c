#include "common/http/http_async.hpp"

namespace lumo::http {

// The blocking call borrows the arguments from this coroutine's frame, which outlives it. The
// lambdas capture by reference on purpose: with g++ 12, a lambda holding owning captures (a
// std::string) that is handed to run_blocking is destroyed twice.
async::Task<Result<Response>> async_get(std::string url, GetOptions options) {
  co_return co_await async::run_blocking([&url, &options] { return get(url, options); });
}

async::Task<Result<Response>> async_post(std::string url, std::vector<Header> headers, std::string body,
                                         PostOptions options) {
  co_return co_await async::run_blocking(
      [&url, &headers, &body, &options] { return post(url, headers, body, options); });
}

}  // namespace lumo::http

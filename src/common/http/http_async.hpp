// Coroutine forms of the blocking HTTP calls: each runs on the runtime's blocking pool, so a
// runtime worker never waits on the network.
#pragma once

#include "common/async/runtime.hpp"
#include "common/http/http.hpp"

namespace lumo::http {

// Arguments are taken by value: they must outlive the suspended coroutine.
async::Task<Result<Response>> async_get(std::string url, GetOptions options = {});
async::Task<Result<Response>> async_post(std::string url, std::vector<Header> headers, std::string body,
                                         PostOptions options = {});

}  // namespace lumo::http

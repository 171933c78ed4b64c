#include "common/websocket/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <vector>

namespace lumo::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::any_io_executor>;

// A deadline that can be pushed forward while the operation it watches is pending. When it
// passes, the owner kills the connection, which makes the pending operation complete.
// The timer is not cancelled between operations: a wait that ends before the current deadline
// (or while nothing is armed) simply waits again or stops, so a round trip costs no timer
// cancellation and no extra completion.
struct Watchdog {
  explicit Watchdog(const Strand& s) : timer(s) {}
  asio::steady_timer timer;
  Clock::time_point deadline{};
  std::optional<Clock::duration> span;  // set while armed
  std::uint64_t generation = 0;         // identifies the outstanding wait
  bool waiting = false;                 // a wait is outstanding, ending at `expiry`
  Clock::time_point expiry{};
  bool fired = false;
};

ConnectError connect_error(ConnectError::Kind kind, std::string text) {
  ConnectError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The Host header: the host, bracketed when it is an IPv6 literal, with the port unless it is
// the scheme's default.
std::string host_header(const std::string& bare_host, std::uint16_t port, bool tls) {
  std::string h = bare_host.find(':') != std::string::npos ? "[" + bare_host + "]" : bare_host;
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

// A masked client close frame, empty or with a code and reason.
std::vector<unsigned char> close_frame_bytes(const std::optional<CloseFrame>& frame) {
  std::string payload;
  if (frame) {
    payload.push_back(static_cast<char>(frame->code >> 8));
    payload.push_back(static_cast<char>(frame->code & 0xff));
    payload += frame->reason.substr(0, 123);
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  RAND_bytes(mask, 4);
  std::vector<unsigned char> out;
  out.reserve(6 + payload.size());
  out.push_back(0x88);
  out.push_back(static_cast<unsigned char>(0x80 | payload.size()));
  for (unsigned char m : mask) out.push_back(m);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<unsigned char>(payload[i]) ^ mask[i % 4]);
  return out;
}

// The stream under the WebSocket layer; it forwards all I/O and only changes the teardown.
// Beast's own teardown, after a close frame or a protocol error, waits for the peer to end the
// TCP stream (and, over TLS, for its close_notify), so a peer that keeps the connection open would
// hold the read until a deadline. Here the teardown completes at once; the read then reports what
// ended it and the owner closes the connection.
template <class Inner>
class Transport {
 public:
  using executor_type = typename Inner::executor_type;

  template <class... Args>
  explicit Transport(Args&&... args) : inner_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  const Inner& next_layer() const noexcept { return inner_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Inner inner_;
};

template <class Inner, class Handler>
void async_teardown(beast::role_type, Transport<Inner>& stream, Handler&& handler) {
  asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

template <class Inner>
void teardown(beast::role_type, Transport<Inner>&, error_code& ec) {
  ec = {};
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(Strand s) : strand(std::move(s)), resolver(strand), read_watch(strand), write_watch(strand) {}
  virtual ~Impl() = default;

  Strand strand;
  tcp::resolver resolver;
  Watchdog read_watch;
  Watchdog write_watch;
  std::atomic<bool> open{false};

  virtual Task<std::optional<ConnectError>> do_connect(Endpoint ep, std::optional<Clock::duration> timeout) = 0;
  virtual Task<std::expected<Message, ReadError>> do_read(std::optional<Clock::duration> idle, ControlHook hook) = 0;
  virtual Task<std::expected<void, WriteError>> do_write(std::string text, std::optional<Clock::duration> t) = 0;
  virtual Task<std::expected<void, WriteError>> do_ping(std::string payload, std::optional<Clock::duration> t) = 0;
  virtual Task<std::expected<void, WriteError>> do_close(std::optional<CloseFrame> frame) = 0;
  virtual void close_socket() = 0;

  // Closes the connection; pending operations complete with an error. Runs on the strand.
  void kill() {
    open = false;
    resolver.cancel();
    close_socket();
  }
  void shutdown() {
    stop(read_watch);
    stop(write_watch);
    kill();
  }

  void arm(Watchdog& w, std::optional<Clock::duration> span) {
    w.fired = false;
    w.span = span;
    if (!span) return;
    w.deadline = Clock::now() + *span;
    // An outstanding wait that ends no later than the deadline is kept; it waits again on expiry.
    if (!w.waiting || w.expiry > w.deadline) wait(w);
  }
  void wait(Watchdog& w) {
    ++w.generation;
    w.waiting = true;
    w.expiry = w.deadline;
    w.timer.expires_at(w.deadline);
    w.timer.async_wait([self = shared_from_this(), &w, gen = w.generation](error_code) {
      if (gen != w.generation) return;  // replaced by a later wait
      w.waiting = false;
      if (!w.span) return;
      if (Clock::now() < w.deadline) {  // pushed forward meanwhile, or armed again since
        self->wait(w);
        return;
      }
      w.fired = true;
      self->kill();
    });
  }
  static void push(Watchdog& w) {
    if (w.span) w.deadline = Clock::now() + *w.span;
  }
  static void disarm(Watchdog& w) { w.span.reset(); }
  // Disarms and lets go of the timer, so that the connection is not kept alive by a wait.
  static void stop(Watchdog& w) {
    ++w.generation;
    w.waiting = false;
    w.span.reset();
    w.timer.cancel();
  }
};

namespace {

template <class Next>
struct StreamImpl final : Client::Impl {
  template <class... Args>
  StreamImpl(Strand s, std::shared_ptr<ssl::context> ctx, Args&&... args)
      : Impl(s), tls_context(std::move(ctx)), ws(std::forward<Args>(args)...) {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      push(read_watch);
      if (hook) {
        ControlKind k = kind == websocket::frame_type::ping   ? ControlKind::ping
                        : kind == websocket::frame_type::pong ? ControlKind::pong
                                                              : ControlKind::close;
        hook(k, std::string_view(payload.data(), payload.size()));
      }
      if (kind == websocket::frame_type::close) {
        // The peer's close ends the connection here: no answering close frame, no wait for the
        // peer to end the TCP stream. The pending read then fails and reports the close.
        got_close = true;
        kill();
      }
    });
  }

  static constexpr bool is_tls = !std::is_same_v<Next, beast::tcp_stream>;

  std::shared_ptr<ssl::context> tls_context;  // outlives the stream that uses it
  websocket::stream<Transport<Next>> ws;
  beast::flat_buffer buffer;
  ControlHook hook;
  bool got_close = false;  // a close frame arrived (the read then ends with the error of the kill)

  void close_socket() override {
    error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  Task<std::optional<ConnectError>> do_connect(Endpoint ep, std::optional<Clock::duration> timeout) override {
    arm(read_watch, timeout);
    auto result = co_await connect_steps(std::move(ep));
    disarm(read_watch);
    if (read_watch.fired) {
      shutdown();
      co_return connect_error(ConnectError::Kind::timeout, "connection timed out");
    }
    if (result) shutdown();
    else open = true;
    co_return result;
  }

  Task<std::optional<ConnectError>> connect_steps(Endpoint ep) {
    auto failed = [](const error_code& ec) { return connect_error(ConnectError::Kind::failed, ec.message()); };
    const std::string host = strip_brackets(ep.host);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(ep.port), use_tuple);
    if (rec) co_return failed(rec);
    auto [cec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(results, use_tuple);
    if (cec) co_return failed(cec);
    if constexpr (is_tls) {
      SSL* native = ws.next_layer().next_layer().native_handle();
      if (is_ip_literal(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
      } else {
        SSL_set_tlsext_host_name(native, host.c_str());
        SSL_set1_host(native, host.c_str());
      }
      auto [tec] = co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::client, use_tuple);
      if (tec) co_return failed(tec);
    }
    websocket::response_type response;
    auto [hec] = co_await ws.async_handshake(response, host_header(host, ep.port, is_tls), ep.target, use_tuple);
    if (hec == websocket::error::upgrade_declined) {
      ConnectError e = connect_error(ConnectError::Kind::declined, hec.message());
      e.http_status = response.result_int();
      e.http_reason = std::string(response.reason());
      e.http_body = response.body();
      co_return e;
    }
    if (hec) co_return failed(hec);
    co_return std::nullopt;
  }

  Task<std::expected<Message, ReadError>> do_read(std::optional<Clock::duration> idle, ControlHook h) override {
    hook = std::move(h);
    buffer.clear();
    arm(read_watch, idle);
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    disarm(read_watch);
    hook = nullptr;
    if (!ec) {
      Message m{ws.got_binary(), beast::buffers_to_string(buffer.data())};
      buffer.clear();
      co_return m;
    }
    // A close frame decides, whatever ending the connection after it gave.
    if (ec == websocket::error::closed || got_close) {
      kill();
      ReadError e{ReadError::Kind::closed, ec.message(), {}};
      const auto& reason = ws.reason();
      if (reason.code != websocket::close_code::none)
        e.close = CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
      co_return std::unexpected(std::move(e));
    }
    // A protocol violation (or an oversized message) is the peer's fault, reported as soon as it
    // is seen; only an error that the deadline's kill caused counts as a time-out.
    if (ec.category() == error_code(websocket::error::closed).category()) {
      kill();
      co_return std::unexpected(ReadError{ReadError::Kind::failed, ec.message(), {}});
    }
    if (read_watch.fired) co_return std::unexpected(ReadError{ReadError::Kind::timeout, "read timed out", {}});
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated)
      co_return std::unexpected(ReadError{ReadError::Kind::ended, ec.message(), {}});
    co_return std::unexpected(ReadError{ReadError::Kind::failed, ec.message(), {}});
  }

  Task<std::expected<void, WriteError>> finish_write(const error_code& ec) {
    disarm(write_watch);
    if (write_watch.fired) co_return std::unexpected(WriteError{WriteError::Kind::timeout, "write timed out"});
    if (ec) co_return std::unexpected(WriteError{WriteError::Kind::failed, ec.message()});
    co_return std::expected<void, WriteError>{};
  }

  Task<std::expected<void, WriteError>> do_write(std::string text, std::optional<Clock::duration> t) override {
    arm(write_watch, t);
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
    co_return co_await finish_write(ec);
  }

  Task<std::expected<void, WriteError>> do_ping(std::string payload, std::optional<Clock::duration> t) override {
    if (payload.size() > websocket::ping_data::static_capacity)
      co_return std::unexpected(WriteError{WriteError::Kind::failed, "ping payload longer than 125 bytes"});
    arm(write_watch, t);
    auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), use_tuple);
    co_return co_await finish_write(ec);
  }

  Task<std::expected<void, WriteError>> do_close(std::optional<CloseFrame> frame) override {
    // Written below the WebSocket layer: Beast's own close would wait for the peer's answer.
    auto bytes = close_frame_bytes(frame);
    auto [ec, n] = co_await asio::async_write(ws.next_layer(), asio::buffer(bytes), use_tuple);
    shutdown();
    if (ec) co_return std::unexpected(WriteError{WriteError::Kind::failed, ec.message()});
    co_return std::expected<void, WriteError>{};
  }
};

using PlainImpl = StreamImpl<beast::tcp_stream>;
using TlsImpl = StreamImpl<ssl::stream<beast::tcp_stream>>;

std::shared_ptr<ssl::context> make_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) ctx->load_verify_file(file, ec);
  return ctx;
}

}  // namespace

Client::Client() = default;
Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Client::~Client() { drop(); }

void Client::drop() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  impl->open = false;
  auto strand = impl->strand;
  asio::dispatch(strand, [impl = std::move(impl)] { impl->shutdown(); });
}

bool Client::is_open() const { return impl_ && impl_->open; }

asio::any_io_executor Client::executor() const {
  if (!impl_) return {};
  return impl_->strand;
}

namespace {

// Awaits `op` on the connection's strand: directly when the calling coroutine already runs there,
// otherwise as a task spawned onto it.
template <class T>
Task<T> on_strand(const Strand& strand, Task<T> op) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (const Strand* current = ex.target<Strand>(); current && *current == strand) co_return co_await std::move(op);
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace

Task<std::expected<Client, ConnectError>> Client::connect(Endpoint endpoint, std::optional<Clock::duration> timeout) {
  // The strand's work is submitted as a continuation of the thread that queues it: a completion
  // then runs on the same worker right after the current handler instead of waking another one,
  // which keeps a request/response exchange on one thread.
  auto strand = asio::make_strand(
      asio::prefer(co_await asio::this_coro::executor, asio::execution::relationship.continuation));
  std::shared_ptr<Impl> impl;
  if (endpoint.tls) {
    auto ctx = make_tls_context();
    impl = std::make_shared<TlsImpl>(strand, ctx, strand, *ctx);
  } else {
    impl = std::make_shared<PlainImpl>(strand, nullptr, strand);
  }
  auto error = co_await asio::co_spawn(strand, impl->do_connect(std::move(endpoint), timeout), asio::use_awaitable);
  if (error) co_return std::unexpected(std::move(*error));
  co_return Client(std::move(impl));
}

Task<std::expected<Message, ReadError>> Client::read(std::optional<Clock::duration> idle, ControlHook hook) {
  if (!impl_) co_return std::unexpected(ReadError{ReadError::Kind::failed, "connection is closed", {}});
  auto impl = impl_;
  co_return co_await on_strand(impl->strand, impl->do_read(idle, std::move(hook)));
}

Task<std::expected<void, WriteError>> Client::write_text(std::string text, std::optional<Clock::duration> timeout) {
  if (!impl_) co_return std::unexpected(WriteError{WriteError::Kind::failed, "connection is closed"});
  auto impl = impl_;
  co_return co_await on_strand(impl->strand, impl->do_write(std::move(text), timeout));
}

Task<std::expected<void, WriteError>> Client::ping(std::string payload, std::optional<Clock::duration> timeout) {
  if (!impl_) co_return std::unexpected(WriteError{WriteError::Kind::failed, "connection is closed"});
  auto impl = impl_;
  co_return co_await on_strand(impl->strand, impl->do_ping(std::move(payload), timeout));
}

Task<std::expected<void, WriteError>> Client::close(std::optional<CloseFrame> frame) {
  if (!impl_) co_return std::unexpected(WriteError{WriteError::Kind::failed, "connection is closed"});
  auto impl = std::move(impl_);
  co_return co_await on_strand(impl->strand, impl->do_close(std::move(frame)));
}

}  // namespace lumo::ws

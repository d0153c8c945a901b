#include "camera/camera.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <utility>

#include "camera/auth.hpp"
#include "camera/digest.hpp"
#include "camera/frame_cutter.hpp"
#include "camera/rtsp.hpp"
#include "camera/sdp.hpp"

namespace vrqnd {

namespace {

using asio::experimental::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// Reads go into one buffer per session; it holds at least one whole frame or response header.
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kMinFree = 80 * 1024;
constexpr std::size_t kMaxResponseBody = 1024 * 1024;
constexpr std::size_t kMaxDrain = 16 * 1024 * 1024;

}  // namespace

struct Camera::Link {
  explicit Link(const asio::any_io_executor& ex) : socket(ex), keepAlive(ex) {}

  asio::ip::tcp::socket socket;
  asio::steady_timer keepAlive;
  asio::cancellation_signal stopReader;
  // Received bytes not yet consumed are [begin, end); the handshake leaves whatever
  // followed the PLAY answer here for the frame reader.
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kReadBuffer);
  std::size_t begin = 0;
  std::size_t end = 0;

  void compact() {
    if (begin == end) {
      begin = end = 0;
    } else if (begin > 0 && buffer.size() - end < kMinFree) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
  }
  asio::mutable_buffer freeSpace() { return asio::buffer(buffer.data() + end, buffer.size() - end); }
};

Camera::Camera(const asio::any_io_executor& executor) : executor_(executor) {}

Camera::~Camera() = default;

void Camera::Init(std::string host_, std::int64_t port_, std::int64_t alive_, std::string username_,
                  std::string password_, Logger* logger_) {
  host = std::move(host_);
  port = port_;
  alive = alive_;
  username = std::move(username_);
  password = std::move(password_);
  logger = logger_;
  biosUri = fmt::format("rtsp://{}:{}", host, port);
  fullUri = biosUri + "/cam/realmonitor?channel=1&subtype=0";
}

std::string Camera::hash(std::string_view raw) const { return md5Hex(raw); }

std::string Camera::calcAuth(std::string_view realm_, std::string_view nonce_,
                             std::string_view method) const {
  // The URI is always the base URI, whatever request carries the response.
  return digestResponse(username, realm_, password, method, biosUri, nonce_);
}

bool Camera::send(Link& link, std::string_view msg) {
  // The socket is non-blocking: a camera that stops reading costs a failed write, not a wedge.
  asio::error_code ec;
  std::size_t done = 0;
  while (done < msg.size()) {
    done += link.socket.write_some(asio::buffer(msg.substr(done)), ec);
    if (ec) return false;
  }
  ++seq;
  return true;
}

asio::awaitable<std::string> Camera::receive(Link& link) {
  asio::steady_timer deadline(executor_);
  deadline.expires_after(kResponseTimeLimit);
  for (;;) {
    const std::string_view have(reinterpret_cast<const char*>(link.buffer.data()) + link.begin,
                                link.end - link.begin);
    const ResponseExtent extent = measureResponse(have);
    if (extent.state == ResponseExtent::State::kTooLarge || extent.bodyLength > kMaxResponseBody) {
      logger->Fatal("camera message receive failed");
    }
    if (extent.state == ResponseExtent::State::kComplete) {
      std::string response(have.substr(0, extent.headerLength + extent.bodyLength));
      link.begin += response.size();
      co_return response;
    }
    link.compact();
    if (link.end == link.buffer.size()) link.buffer.resize(link.buffer.size() * 2);
    auto result = co_await (link.socket.async_read_some(link.freeSpace(), as_tuple(use_awaitable)) ||
                            deadline.async_wait(as_tuple(use_awaitable)));
    if (result.index() != 0) logger->Fatal("camera message receive failed");
    auto [ec, n] = std::get<0>(result);
    if (ec) logger->Fatal("camera message receive failed");
    link.end += n;
  }
}

bool Camera::ownDialect() const { return challengedOptions_ && !authenticator_->HasChallenge(); }

std::string Camera::authorizationFor(std::string_view method, std::string_view uri) {
  return authenticator_->HasChallenge() ? authenticator_->Authorization(method, uri) : std::string();
}

void Camera::refused(std::string_view method, std::string_view response) {
  logger->Fatal(fmt::format("camera refused {}: {}", method, escapeForLog(statusLine(response))));
}

// `uri` and `build` are taken by value: the coroutine may start after the caller's temporaries are gone.
asio::awaitable<std::string> Camera::exchange(Link& link, std::string_view method, std::string uri,
                                              std::function<std::string(const std::string&)> build) {
  send(link, build(authorizationFor(method, uri)));
  std::string response = co_await receive(link);
  if (responseStatus(response) != 401) co_return response;
  if (authenticator_->Update(parseAuthChallenges(response)) != Authenticator::Outcome::kRetry) {
    refused(method, response);
  }
  send(link, build(authorizationFor(method, uri)));
  response = co_await receive(link);
  if (responseStatus(response) == 401) refused(method, response);
  co_return response;
}

std::string Camera::keepAliveRequest() {
  if (ownDialect()) {
    return authorizedOptionsRequest(biosUri, seq, Credentials{username, realm, nonce, auth});
  }
  // Standard form: the Session header is what keeps a session alive.
  return request("OPTIONS", biosUri, seq,
                 fmt::format("{}Session: {}\r\n", authorizationFor("OPTIONS", biosUri), session));
}

std::string Camera::teardownRequest() {
  if (ownDialect()) {
    return vrqnd::teardownRequest(fullUri, seq, Credentials{username, realm, nonce, auth}, session);
  }
  return request("TEARDOWN", playUrl_, seq,
                 fmt::format("{}Session: {}\r\n", authorizationFor("TEARDOWN", playUrl_), session));
}

void Camera::onAnswerAmongFrames(std::string_view header) {
  // A refused keep-alive: the next one carries the authorisation this challenge asks for.
  if (responseStatus(header) != 401) return;
  if (authenticator_->Update(parseAuthChallenges(header)) != Authenticator::Outcome::kRetry) {
    refused("OPTIONS", header);
  }
}

asio::awaitable<void> Camera::prepare() {
  if (sock) Stop();
  auto link = std::make_shared<Link>(executor_);
  bool connected = false;
  if (port >= 0 && port <= 65535) {
    asio::steady_timer deadline(executor_);
    deadline.expires_after(kResponseTimeLimit);
    asio::ip::tcp::resolver resolver(executor_);
    auto resolved = co_await (resolver.async_resolve(host, std::to_string(port), as_tuple(use_awaitable)) ||
                              deadline.async_wait(as_tuple(use_awaitable)));
    if (resolved.index() == 0 && !std::get<0>(std::get<0>(resolved))) {
      auto endpoints = std::get<1>(std::get<0>(resolved));
      auto result = co_await (asio::async_connect(link->socket, endpoints, as_tuple(use_awaitable)) ||
                              deadline.async_wait(as_tuple(use_awaitable)));
      connected = result.index() == 0 && !std::get<0>(std::get<0>(result));
    }
  }
  if (!connected) logger->Fatal("camera connect failed");
  asio::error_code ec;
  link->socket.non_blocking(true, ec);
  link->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  seq = 1;
  sock = link;
  authenticator_ = std::make_unique<Authenticator>(username, password);

  send(*link, optionsRequest(biosUri, seq));
  std::string response = co_await receive(*link);
  auto challenge = parseChallenge(response);
  challengedOptions_ = challenge.has_value();
  if (challenge) {
    // The camera's own dialect: one digest response, for OPTIONS over the base URI, reused.
    realm = std::move(challenge->realm);
    nonce = std::move(challenge->nonce);
    auth = calcAuth(realm, nonce, "OPTIONS");
    send(*link, keepAliveRequest());
    co_await receive(*link);
  } else if (responseStatus(response) == 401 &&
             authenticator_->Update(parseAuthChallenges(response)) != Authenticator::Outcome::kRetry) {
    logger->Fatal("realm and nonce not matched");
  }
  // Without a challenge the handshake goes on without Authorization until a request is refused.

  response = co_await exchange(*link, "DESCRIBE", fullUri,
                               [&](const std::string& a) { return request("DESCRIBE", fullUri, seq, a); });
  const auto controls = responseStatus(response) == 200 ? describeControls(response, fullUri) : std::nullopt;
  const std::string setupUrl = controls ? controls->video : fullUri + "/trackID=0";

  response = co_await exchange(*link, "SETUP", setupUrl, [&](const std::string& a) {
    return request("SETUP", setupUrl, seq, a + std::string(kInterleavedTransport));
  });
  auto sessionHeader = parseSession(response);
  if (!sessionHeader) logger->Fatal("session not matched");
  session = std::move(sessionHeader->id);
  keepAliveEvery_ = std::chrono::seconds(alive);
  if (alive > 0 && sessionHeader->timeout && *sessionHeader->timeout > 0 && alive >= *sessionHeader->timeout) {
    // The camera would drop the session between two keep-alives.
    keepAliveEvery_ = std::chrono::milliseconds(*sessionHeader->timeout * 500);
    logger->Print(fmt::format("camera session times out after {}s: keep-alive every {}ms", *sessionHeader->timeout,
                              keepAliveEvery_.count()));
  }

  auto play = [&](const std::string& url) {
    return exchange(*link, "PLAY", url, [&, url](const std::string& a) {
      return request("PLAY", url, seq, fmt::format("{}Session: {}\r\nRange: npt=0.000-\r\n", a, session));
    });
  };
  playUrl_ = fullUri;
  response = co_await play(playUrl_);
  const int status = responseStatus(response);
  // Refused at the URL DESCRIBE used: try the aggregate control the SDP names. A camera that
  // did not challenge OPTIONS also gets the base URL, which "a=control:*" stands for (some
  // servers refuse PLAY at a DESCRIBE URL that carries a query); the original dialect never
  // gets a request it did not get before.
  const bool namedAggregate = controls && controls->aggregate != controls->base;
  if ((status == 404 || status == 454) && controls && controls->aggregate != playUrl_ &&
      (namedAggregate || !challengedOptions_)) {
    playUrl_ = controls->aggregate;
    response = co_await play(playUrl_);
  }
  if (!playAccepted(response)) logger->Fatal("PLAY failed");

  // A large handshake answer may have grown the buffer; the stream needs no more than usual.
  if (link->buffer.size() > kReadBuffer && link->end - link->begin <= kReadBuffer) {
    std::memmove(link->buffer.data(), link->buffer.data() + link->begin, link->end - link->begin);
    link->end -= link->begin;
    link->begin = 0;
    link->buffer.resize(kReadBuffer);
    link->buffer.shrink_to_fit();
  }
}

asio::awaitable<void> Camera::Run(FrameSink stream) {
  co_await prepare();
  auto link = sock;
  if (keepAliveEvery_.count() > 0) {
    asio::co_spawn(executor_, keepAliveThread(link), asio::detached);
  } else {
    logger->Print(fmt::format("camera keep-alive disabled: interval {}s", alive));
  }
  asio::co_spawn(executor_, transportThread(link, std::move(stream)),
                 asio::bind_cancellation_slot(link->stopReader.slot(), asio::detached));
}

void Camera::Stop() {
  if (!sock) return;
  auto link = std::move(sock);
  sock = nullptr;
  send(*link, teardownRequest());
  // Closing with unread media would reset the connection, and the camera could lose the
  // TEARDOWN with it: drop what has arrived so the close is an orderly one.
  asio::error_code ignored;
  static std::array<std::uint8_t, 64 * 1024> scratch;
  for (std::size_t drained = 0; drained < kMaxDrain;) {
    const std::size_t n = link->socket.read_some(asio::buffer(scratch), ignored);
    if (ignored || n == 0) break;
    drained += n;
  }
  link->socket.close(ignored);
  seq = 1;
  link->keepAlive.cancel();
  link->stopReader.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Camera::keepAliveThread(std::shared_ptr<Link> link) {
  for (;;) {
    link->keepAlive.expires_after(keepAliveEvery_);
    co_await link->keepAlive.async_wait(as_tuple(use_awaitable));
    // Only the session this task was started for; it ends once that one is stopped.
    if (sock != link) co_return;
    send(*link, keepAliveRequest());
  }
}

asio::awaitable<void> Camera::transportThread(std::shared_ptr<Link> link, FrameSink stream) {
  co_await asio::this_coro::throw_if_cancelled(false);
  FrameCutter cutter;
  asio::error_code error;
  FrameBatch batch;
  for (;;) {
    for (;;) {
      const std::size_t at = link->begin;
      const auto cut = cutter.Next({link->buffer.data() + at, link->end - at});
      link->begin += cut.consumed;
      if (cut.kind == FrameCutter::Cut::Kind::kNeedMore) break;
      if (cut.kind == FrameCutter::Cut::Kind::kSkipped) {
        logger->Print(fmt::format("get rid of: {}\n", cut.skipped));
      } else if (cut.kind == FrameCutter::Cut::Kind::kResponse) {
        onAnswerAmongFrames({reinterpret_cast<const char*>(link->buffer.data()) + at + cut.offset, cut.length});
      } else if (cut.kind == FrameCutter::Cut::Kind::kFrame) {
        batch.emplace_back(std::span<const std::uint8_t>(link->buffer.data() + at + cut.offset, cut.length));
      }
    }
    if (!batch.empty()) {
      co_await stream(std::exchange(batch, {}));
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none || sock != link) co_return;
    }
    link->compact();
    auto [ec, n] = co_await link->socket.async_read_some(link->freeSpace(), as_tuple(use_awaitable));
    if (ec) {
      error = ec;
      break;
    }
    link->end += n;
  }
  // A session stopped by the controller is not this reader's to stop or report.
  if (sock == link) {
    logger->Print("camera connection lost:" + error.message());
    Stop();
  }
}

}  // namespace vrqnd

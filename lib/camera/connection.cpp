#include "camera/connection.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <utility>

#include "camera/camera_tls.hpp"
#include "camera/digest.hpp"
#include "log.hpp"
#include "net/connect.hpp"
#include "net/tls.hpp"

namespace vrqnd {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kMinFree = 80 * 1024;
constexpr std::size_t kMaxDrain = 16 * 1024 * 1024;
// Media read only to be dropped at the end of a session, by every connection.
std::array<std::uint8_t, 64 * 1024> dropped;

// A request that ended without an answer to hand back.
Reply unanswered(Reply::Kind kind, std::string line, bool written = false) {
  Reply reply;
  reply.kind = kind;
  reply.line = std::move(line);
  reply.written = written;
  return reply;
}

}  // namespace

std::optional<std::string_view> Response::Header(std::string_view name) const {
  std::optional<std::string_view> found;
  forEachHeader(Head(), [&](std::string_view n, std::string_view value) {
    if (!found && equalsIgnoringCase(n, name)) found = value;
  });
  return found;
}

Response parseResponse(std::string text) {
  Response r;
  r.status = responseStatus(text);
  const ResponseExtent extent = measureResponse(text);
  r.headerLength = extent.state == ResponseExtent::State::kComplete ? extent.headerLength : text.size();
  r.text = std::move(text);
  return r;
}

std::string refusalLine(std::string_view method, std::string_view response) {
  return fmt::format("camera refused {}: {}", method, escapeForLog(responseStatusLine(response)));
}

OriginalAuthorizer::OriginalAuthorizer(const CameraSettings& settings, DigestChallenge challenge)
    : settings_(settings) {
  take(std::move(challenge));
}

void OriginalAuthorizer::take(DigestChallenge challenge) {
  realm_ = std::move(challenge.realm);
  nonce_ = std::move(challenge.nonce);
  response_ = calcAuth(settings_, realm_, nonce_, "OPTIONS");
}

std::string OriginalAuthorizer::Authorization(std::string_view method, std::string_view uri) {
  // One response, computed for OPTIONS over the base URI, on the requests that carry it.
  if (method != "OPTIONS" && method != "TEARDOWN") return {};
  return digestAuthorizationLine(uri, Credentials{settings_.username, realm_, nonce_, response_});
}

bool OriginalAuthorizer::Challenged(std::string_view method, const Response& answer) {
  // The dialect keeps its form: the one response, computed again for the new nonce.
  if (method != "OPTIONS") return false;
  auto challenge = parseChallenge(answer.text);
  if (!challenge) return false;
  take(std::move(*challenge));
  return true;
}

std::string StandardAuthorizer::Authorization(std::string_view method, std::string_view uri) {
  return authenticator_.HasChallenge() ? authenticator_.Authorization(method, uri) : std::string();
}

bool StandardAuthorizer::Challenged(std::string_view, const Response& answer) {
  return authenticator_.Update(parseAuthChallenges(answer.text)) == Authenticator::Outcome::kRetry;
}

void ReadBuffer::Compact(bool always) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && (always || bytes_.size() - end_ < kMinFree)) {
    std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
}

void ReadBuffer::GrowWhenFull() {
  if (end_ == bytes_.size()) bytes_.resize(bytes_.size() * 2);
}

void ReadBuffer::Fit() {
  if (bytes_.size() > kSize && end_ - begin_ <= kSize) {
    Compact(true);
    bytes_.resize(kSize);
    bytes_.shrink_to_fit();
  }
}

void ReadBuffer::Assign(std::string_view bytes) {
  if (bytes_.size() < bytes.size()) bytes_.resize(bytes.size());
  std::memcpy(bytes_.data(), bytes.data(), bytes.size());
  begin_ = 0;
  end_ = bytes.size();
}

Connection::Connection(const CameraSettings& settings, const asio::any_io_executor& executor,
                       std::function<bool()> stopped)
    : settings_(settings),
      stopped_(std::move(stopped)),
      stream_(executor),
      deadline_(executor),
      // Until a camera challenges the first OPTIONS, requests go the standard way: without.
      authorizer_(std::make_unique<StandardAuthorizer>(settings.username, settings.password)) {}

asio::awaitable<std::optional<std::string>> Connection::Connect(const CameraTls* tls) {
  const std::string failed = "camera connect failed";
  deadline_.expires_after(kResponseTimeLimit);
  const bool connected =
      co_await net::connectWithin(stream_.Tcp(), settings_.host, settings_.port, deadline_);
  if (!connected || stopped_()) co_return failed;
  // Non-blocking, so the TEARDOWN and the drain at the close can never wedge the process.
  net::prepareConnection(stream_.Tcp());
  if (tls) {
    // Until the camera is trusted nothing is sent, a TEARDOWN included: a stop only closes.
    std::string early;
    const net::Fingerprint* pin = tls->pin ? &*tls->pin : nullptr;
    auto failure =
        co_await net::clientHandshake(stream_, *tls->context, settings_.host, deadline_, early, pin);
    if (stopped_()) co_return failed;
    if (failure) co_return failed + " over TLS: " + net::describeHandshakeFailure(*failure, tls->setting);
    // A camera speaks only when asked, but whatever came with the handshake is the stream's.
    buffer_.Assign(early);
  }
  co_return std::nullopt;
}

std::string Connection::Build(const RequestLine& line) {
  const std::string authorization = authorizer_->Authorization(line.method, line.uri);
  return buildRequest({.method = line.method,
                       .uri = line.uri,
                       .seq = seq_,
                       .acceptSdp = line.acceptSdp,
                       .authorization = authorization,
                       .session = line.withSession ? std::string_view(sessionId_) : std::string_view(),
                       .extra = line.extra});
}

asio::awaitable<asio::error_code> Connection::Write(std::string text, bool withinDeadline) {
  writing_ = true;
  asio::error_code ec;
  if (withinDeadline) {
    auto result = co_await (asio::async_write(stream_, asio::buffer(text), as_tuple(use_awaitable)) ||
                            deadline_.async_wait(as_tuple(use_awaitable)));
    ec = result.index() == 0 ? std::get<0>(std::get<0>(result)) : asio::error::timed_out;
  } else {
    // Waits for room rather than failing on a full socket buffer.
    auto [error, n] = co_await asio::async_write(stream_, asio::buffer(text), as_tuple(use_awaitable));
    ec = error;
  }
  writing_ = false;
  // A failed write leaves the CSeq where it was; the connection is lost anyway.
  if (!ec) ++seq_;
  co_return ec;
}

std::size_t Connection::WriteNow(std::string_view text, asio::error_code& ec) {
  std::size_t done = 0;
  while (done < text.size() && !ec)
    done += stream_.WriteNow(asio::buffer(text.data() + done, text.size() - done), ec);
  if (done == text.size()) ++seq_;
  return done;
}

std::optional<std::string> Connection::Challenged(std::string_view method, const Response& answer,
                                                  bool again) {
  if (!again) {
    // The original dialect authorises OPTIONS and TEARDOWN alone: a challenge to any other
    // request is answered the standard way, and from then on every request carries a digest for
    // its own method and URI.
    if (authorizer_->Kind() == Dialect::kOriginal && method != "OPTIONS") {
      authorizer_ = std::make_unique<StandardAuthorizer>(settings_.username, settings_.password);
    }
    if (authorizer_->Challenged(method, answer)) return std::nullopt;
  }
  return refusalLine(method, answer.text);
}

asio::awaitable<Reply> Connection::Request(const RequestLine& line, On401 on401) {
  const std::string noAnswer = "camera message receive failed";
  for (bool again = false;; again = true) {
    deadline_.expires_after(kResponseTimeLimit);
    const asio::error_code ec = co_await Write(Build(line), true);
    if (stopped_()) co_return unanswered(Reply::Kind::kStopped, noAnswer, !ec);
    if (ec) co_return unanswered(Reply::Kind::kNoAnswer, noAnswer);
    std::optional<Response> answer = co_await readResponse();
    if (!answer) co_return unanswered(Reply::Kind::kNoAnswer, noAnswer);
    if (answer->status != 401 || on401 == On401::kHandBack) {
      Reply reply;
      reply.kind = Reply::Kind::kAnswered;
      reply.response = std::move(*answer);
      co_return reply;
    }
    auto refused = Challenged(line.method, *answer, again);
    if (refused) co_return unanswered(Reply::Kind::kRefused, std::move(*refused));
  }
}

asio::awaitable<std::optional<Response>> Connection::readResponse() {
  for (;;) {
    const std::string_view have = buffer_.UnreadText();
    const AnswerPiece piece = nextAnswerPiece(have, kMaxResponseBody);
    if (piece.kind == AnswerPiece::Kind::kTooLarge) co_return std::nullopt;
    if (piece.kind == AnswerPiece::Kind::kAnswer) {
      Response answer = parseResponse(std::string(have.substr(0, piece.length)));
      buffer_.Consume(piece.length);
      co_return answer;
    }
    if (piece.kind == AnswerPiece::Kind::kFrame) {
      // Media before or between answers: cut out whole and kept for when the session plays.
      const auto frame = buffer_.Unread().first(piece.length);
      if (earlyBytes_ + piece.length <= kMaxEarlyBytes && channels_.Contains(frame[1])) {
        early_.emplace_back(frame);
        earlyBytes_ += piece.length;
      } else {
        ++earlyDropped_;
      }
      buffer_.Consume(piece.length);
      continue;
    }
    buffer_.Compact();
    buffer_.GrowWhenFull();
    auto result = co_await (stream_.async_read_some(buffer_.FreeSpace(), as_tuple(use_awaitable)) ||
                            deadline_.async_wait(as_tuple(use_awaitable)));
    if (result.index() != 0 || std::get<0>(std::get<0>(result)) || stopped_()) co_return std::nullopt;
    buffer_.Filled(std::get<1>(std::get<0>(result)));
  }
}

void Connection::PrepareForMedia() {
  if (!stream_.IsTls()) net::askForReadHints(stream_.Tcp());
}

asio::awaitable<void> Connection::DropUntilAnswered() {
  const std::string cseq = std::to_string(seq_ - 1);
  std::string rest(buffer_.UnreadText());
  for (;;) {
    const AnswerPiece piece = nextAnswerPiece(rest, kMaxResponseBody);
    if (piece.kind == AnswerPiece::Kind::kTooLarge || rest.size() > ReadBuffer::kSize + kMaxResponseBody)
      break;
    if (piece.kind == AnswerPiece::Kind::kFrame) {
      rest.erase(0, piece.length);
      continue;
    }
    if (piece.kind == AnswerPiece::Kind::kAnswer) {
      bool answered = false;
      forEachHeader(std::string_view(rest).substr(0, piece.length),
                    [&](std::string_view name, std::string_view value) {
                      if (equalsIgnoringCase(name, "CSeq") && value == cseq) answered = true;
                    });
      if (answered) break;
      rest.erase(0, piece.length);  // the answer to a request that went before this one
      continue;
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(dropped), as_tuple(use_awaitable));
    if (ec) break;
    rest.append(reinterpret_cast<const char*>(dropped.data()), n);
  }
}

void Connection::Close() {
  if (stream_.IsOpen()) {
    // Read off the TCP connection itself: dropped bytes need no decrypting, TLS or not.
    asio::error_code ignored;
    for (std::size_t drained = 0; drained < kMaxDrain;) {
      const std::size_t n = stream_.Tcp().read_some(asio::buffer(dropped), ignored);
      if (ignored || n == 0) break;
      drained += n;
    }
    stream_.Close();
  }
  // Past its deadline, a connect still resolving the name connects nothing.
  deadline_.expires_at(asio::steady_timer::time_point::min());
}

}  // namespace vrqnd

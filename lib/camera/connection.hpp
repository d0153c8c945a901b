#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "camera/auth.hpp"
#include "camera/rtsp.hpp"
#include "camera/settings.hpp"
#include "frame.hpp"
#include "net/drained_read.hpp"
#include "net/stream.hpp"

namespace vrqnd {

struct CameraTls;

// One answer of the camera, whole: its status, its header block and the body after it.
struct Response {
  int status = 0;    // 0 when the status line is not an RTSP one
  std::string text;  // the header block and the body, as they came
  std::size_t headerLength = 0;

  std::string_view Head() const { return std::string_view(text).substr(0, headerLength); }
  std::string_view Body() const { return std::string_view(text).substr(headerLength); }
  // The value of the first header of that name, in any case; nothing without one.
  std::optional<std::string_view> Header(std::string_view name) const;
};
// The answer `text` holds whole (as nextAnswerPiece measured it), taken apart.
Response parseResponse(std::string text);

// "camera refused METHOD: status line", for an answer that ends the session.
std::string refusalLine(std::string_view method, std::string_view response);

// How the camera wants to be asked. kOriginal: a digest challenge on the first OPTIONS, and one
// response, for OPTIONS over the base URI, on OPTIONS and TEARDOWN. kStandard: no Authorization
// until a request is refused with 401, then a digest (or Basic) per request.
enum class Dialect { kOriginal, kStandard };

// How the requests of one connection are authorised, and what a 401 to one of them changes.
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual Dialect Kind() const = 0;
  // "Authorization: ...\r\n" for this request, or "" when it goes without.
  virtual std::string Authorization(std::string_view method, std::string_view uri) = 0;
  // Takes the challenge of a 401 answer to `method`: whether the request may go again.
  virtual bool Challenged(std::string_view method, const Response& answer) = 0;
};

// The original dialect: the one response calcAuth computes for OPTIONS over the base URI, for
// the challenge the camera gave; computed again when a keep-alive is challenged anew.
class OriginalAuthorizer final : public Authorizer {
 public:
  OriginalAuthorizer(const CameraSettings& settings, DigestChallenge challenge);
  Dialect Kind() const override { return Dialect::kOriginal; }
  std::string Authorization(std::string_view method, std::string_view uri) override;
  bool Challenged(std::string_view method, const Response& answer) override;

 private:
  void take(DigestChallenge challenge);

  const CameraSettings& settings_;
  std::string realm_, nonce_, response_;
};

// The standard way: a digest for each request's own method and URI, or Basic (RFC 2617/7616).
class StandardAuthorizer final : public Authorizer {
 public:
  StandardAuthorizer(std::string username, std::string password)
      : authenticator_(std::move(username), std::move(password)) {}
  Dialect Kind() const override { return Dialect::kStandard; }
  std::string Authorization(std::string_view method, std::string_view uri) override;
  bool Challenged(std::string_view method, const Response& answer) override;

 private:
  Authenticator authenticator_;
};

// What a request asks for; the connection adds CSeq, Authorization, Session and User-Agent.
struct RequestLine {
  std::string_view method{};
  std::string uri{};
  bool acceptSdp = false;
  bool withSession = false;  // carries the session id the camera gave
  std::string extra{};       // further header lines, each ending in CR LF
};

// What became of a request.
struct Reply {
  enum class Kind {
    kAnswered,  // `response` is the camera's answer (a 401 too, when it is not answered again)
    kRefused,   // a 401 that cannot be answered, or a second one: `line` says so
    kNoAnswer,  // the request did not go whole, or no answer came in time
    kStopped,   // the owner stopped meanwhile; `written`: the request itself went whole
  };
  Kind kind = Kind::kNoAnswer;
  Response response{};
  std::string line{};
  bool written = false;

  bool Answered() const { return kind == Kind::kAnswered; }
};

// What a 401 to a request of the handshake leads to.
enum class On401 {
  kAuthorizeAgain,  // answered once: the request goes again with the new authorisation
  kHandBack,        // the answer is the caller's, as any other
};

// Received bytes not yet consumed, [begin, end) of one buffer. Left uninitialised: only the pages
// reads reach become the process's own.
class ReadBuffer {
 public:
  // It holds at least one whole frame or answer header.
  static constexpr std::size_t kSize = 256 * 1024;

  ReadBuffer() : bytes_(kSize) {}

  std::span<const std::uint8_t> Unread() const { return {bytes_.data() + begin_, end_ - begin_}; }
  std::string_view UnreadText() const {
    return {reinterpret_cast<const char*>(bytes_.data()) + begin_, end_ - begin_};
  }
  void Consume(std::size_t n) { begin_ += n; }
  // Moves the unread bytes to the front when little room is left after them, or `always`.
  void Compact(bool always = false);
  // The room after the unread bytes, and how much of it a read filled.
  asio::mutable_buffer FreeSpace() { return asio::buffer(bytes_.data() + end_, bytes_.size() - end_); }
  void Filled(std::size_t n) { end_ += n; }
  // Doubles the buffer when it is full: an answer larger than it is read whole all the same.
  void GrowWhenFull();
  // Back to the usual size once a large answer has been consumed.
  void Fit();
  // The bytes as they start the stream (what came with the TLS handshake).
  void Assign(std::string_view bytes);

 private:
  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One RTSP connection to the camera: the stream, its read buffer, the CSeq, the session id and
// the authoriser. Its one Request() stamps a request, writes it and reads its answer whole, and
// answers a 401 once; a request that is not answered here (a keep-alive, whose answer comes among
// the frames, or a TEARDOWN) is built by Build() and written by Write() or WriteNow(). Writes go
// one at a time; the CSeq moves on once a request has gone whole.
class Connection {
 public:
  // Frames that come before PLAY is answered are kept up to this many bytes.
  static constexpr std::size_t kMaxEarlyBytes = 2 * 1024 * 1024;

  // `stopped` tells whether the owner has stopped meanwhile: asked after each wait, a request
  // then ends with Reply::Kind::kStopped and what follows is the owner's.
  Connection(const CameraSettings& settings, const asio::any_io_executor& executor,
             std::function<bool()> stopped);

  // Connects, and with `tls` runs its handshake, within the time limit: nothing, or the line why not.
  asio::awaitable<std::optional<std::string>> Connect(const CameraTls* tls);

  // Writes the request and reads its answer, within the time limit; with kAuthorizeAgain a 401
  // is answered once. Frames that come among the answers are kept for the reader (TakeEarly).
  asio::awaitable<Reply> Request(const RequestLine& line, On401 on401);

  // The request as it goes now: with the current CSeq, Authorization and session id.
  std::string Build(const RequestLine& line);
  // Writes the whole text, under the time limit Request() set when `withinDeadline`, else
  // waiting for room as long as it takes.
  asio::awaitable<asio::error_code> Write(std::string text, bool withinDeadline);
  // Writes what the connection takes at once, without waiting; returns the bytes written (all of
  // them, or `ec` says why not: would_block when the rest must wait).
  std::size_t WriteNow(std::string_view text, asio::error_code& ec);
  // A request is being written: whatever else is to go waits behind it.
  bool Writing() const { return writing_; }

  // The one answer to a 401 outside Request(): nothing when the request may go again (the
  // authorisation for it is then in place), else the line that says the camera refused. `again`:
  // this request was already sent again after a 401.
  std::optional<std::string> Challenged(std::string_view method, const Response& answer, bool again);
  void UseAuthorizer(std::unique_ptr<Authorizer> authorizer) { authorizer_ = std::move(authorizer); }
  Dialect Kind() const { return authorizer_->Kind(); }

  // The session id the camera gave; requests asked withSession carry it from then on.
  void UseSession(std::string id) { sessionId_ = std::move(id); }
  bool HasSession() const { return !sessionId_.empty(); }
  // The channels media comes on, as the SETUP answer names them; frames among the answers on any
  // other are dropped.
  void UseChannels(InterleavedChannels channels) { channels_ = channels; }
  InterleavedChannels Channels() const { return channels_; }
  // Frames that came among the handshake's answers, and how many were not kept (over the limit,
  // or on a channel not set up).
  FrameBatch TakeEarly() { return std::exchange(early_, {}); }
  std::size_t EarlyDropped() const { return earlyDropped_; }

  ReadBuffer& Buffer() { return buffer_; }
  // Readies the connection for media: the kernel's read hints on plain TCP.
  void PrepareForMedia();
  // Reads more media into the buffer's free space. When the last read emptied a plain TCP socket,
  // this one waits for more to arrive rather than first trying a read that can only fail.
  template <typename Token>
  auto ReadMore(Token&& token) {
    if (stream_.IsTls()) return stream_.async_read_some(buffer_.FreeSpace(), std::forward<Token>(token));
    return net::asyncReadDrained(stream_.Tcp(), buffer_.FreeSpace(), std::forward<Token>(token));
  }

  // Once a request has gone: drops media, and answers to the requests before it, until its own
  // answer comes or the camera closes.
  asio::awaitable<void> DropUntilAnswered();
  // Drops what has arrived (so that the close is an orderly one, not a reset that could take an
  // unread TEARDOWN with it) and closes; also ends a connect still resolving the name.
  void Close();
  bool IsOpen() const { return stream_.IsOpen(); }

 private:
  // The answer at the front of the stream, whole; nothing when none came in time.
  asio::awaitable<std::optional<Response>> readResponse();

  const CameraSettings& settings_;
  std::function<bool()> stopped_;
  net::Stream stream_;
  asio::steady_timer deadline_;  // the handshake's time limit, one request at a time
  ReadBuffer buffer_;
  std::int64_t seq_ = 1;
  std::string sessionId_;
  std::unique_ptr<Authorizer> authorizer_;
  InterleavedChannels channels_;
  FrameBatch early_;
  std::size_t earlyBytes_ = 0;
  std::size_t earlyDropped_ = 0;
  bool writing_ = false;
};

}  // namespace vrqnd

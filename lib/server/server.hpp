#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame.hpp"
#include "log.hpp"
#include "net/stream.hpp"
#include "net/tls.hpp"
#include "server/outgoing.hpp"

namespace vrqnd {

// The server's commands to the bridge.
enum class Command { kImage, kClose };
// Where the link hands the server's commands, one call each, in the server's order. The taker
// acts at once and never makes the reader wait: events behind a command are read meanwhile.
using CommandSink = std::function<void(Command)>;
// Where the link says it is lost (closed, reset, a failed write), once: the line to log.
using LinkLost = std::function<void(LogLine)>;

// The longest part of an unknown event's name its log line shows.
inline constexpr std::size_t kLoggedNameLimit = 64;

// The line for an event the bridge does not know: its name (cut, the cut shown, past
// kLoggedNameLimit bytes) and the first 10 bytes of its data, both escaped.
std::string unrecognizedEventLine(std::string_view name, std::string_view data);

// The link to the upstream server: one connection for the life of the process.
class Server {
 public:
  static constexpr std::chrono::seconds kConnectTimeLimit{10};

  explicit Server(const asio::any_io_executor& executor);

  // The link speaks TLS made with `context`, checked against `setting.expectedName`. Its
  // handshake is part of the connect, within the same limit.
  void UseTls(std::unique_ptr<asio::ssl::context> context, net::HandshakeSetting setting);

  // Stores where to connect and what to say; connects nothing.
  void Init(std::string host, std::int64_t port, std::int64_t alive, Logger* logger, std::string id);

  // Connects, within kConnectTimeLimit: nothing, or the line that says why not.
  asio::awaitable<std::optional<LogLine>> Connect();

  // Once connected: starts the keep-alive, the reader and the writer. A lost link is told to
  // `lost` once, from the loop; from then on the link sends and reads nothing more.
  void Run(CommandSink takeCommand, LinkLost lost);

  // Queues one whole message; messages leave in the order they were emitted, never mixed.
  // When nothing is being written the message is written at once, from the caller; only what
  // the connection does not take then waits for the writer.
  void Emit(std::string_view event, std::string_view data);
  // One message per frame, in order, and one write for all of them.
  void Emit(std::string_view event, std::span<const FrameView> frames);

  // The link's connection is open and not lost.
  bool Up() const { return sock_.IsOpen() && !lost_; }
  // Bytes emitted and not yet written to the connection.
  std::size_t Backlog() const { return outgoing_.Bytes() + sock_.Held(); }
  // Messages emitted and not yet written: frames, and the odd keep-alive or answer among them.
  std::size_t MessagesWaiting() const { return outgoing_.Size(sock_.Held()); }

  // Returns true once Backlog() is below `cap`, false if the waiting coroutine was cancelled.
  asio::awaitable<bool> WaitForRoom(std::size_t cap);

 private:
  asio::awaitable<void> keepAliveThread();
  asio::awaitable<void> transportThread();
  asio::awaitable<void> writerThread();
  void eventHandler(std::string_view event, std::string_view data);
  // The link is lost: its owner hears `line` once, and nothing more is written or read.
  void lose(LogLine line);
  // Plain TCP, nothing waiting: the frames written from where they lie, only the rest queued.
  void emitNow(std::string_view event, std::span<const FrameView> frames);
  void flush();
  // Hands the stream what it takes ahead of the next write (see net::Stream::TakeAhead).
  void takeAhead(bool more);
  // The queue's head, as much of it as one write takes.
  const std::vector<asio::const_buffer>& nextWrite();
  // What a write did: the bytes it took leave the queue; a failed write loses the link.
  void wrote(const asio::error_code& ec, std::size_t bytes);

  Logger* logger_ = nullptr;
  std::string host_;
  std::int64_t port_ = 0;
  std::string cameraId_;
  std::int64_t alive_ = 0;
  net::Stream sock_;
  CommandSink takeCommand_;
  LinkLost lostTo_;
  bool lost_ = false;
  std::unique_ptr<asio::ssl::context> tls_;
  net::HandshakeSetting tlsSetting_;
  std::string early_;  // what the server sent while the handshake was being settled

  // Sending: whoever emits writes at once while no write is in flight; the rest goes to a
  // single writer, and nobody else writes until it has drained the queue, so writes never
  // interleave.
  OutgoingQueue outgoing_;
  std::vector<asio::const_buffer> gather_;
  // emitNow's pieces for the last event name it wrote: its head, and the end marker with the head.
  std::string nowName_, nowHead_, nowBetween_;
  bool writerOwnsQueue_ = false;  // the connection was full: only the writer writes until drained
  asio::steady_timer wake_;       // the writer sleeps on it until it is handed bytes to write
  asio::steady_timer room_;       // WaitForRoom callers sleep on it until a write completes
  std::size_t waitingForRoom_ = 0;
};

}  // namespace vrqnd

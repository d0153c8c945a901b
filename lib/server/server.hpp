#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
// Where the link hands the server's commands. The link waits until the taker has the command,
// so commands keep the server's order.
using CommandSink = std::function<asio::awaitable<void>(Command)>;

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

  // The link speaks TLS made with `context`, checked against `setting.expectedName`; before
  // Init. A failed handshake is fatal, within the same limit as the connect.
  void UseTls(std::unique_ptr<asio::ssl::context> context, net::HandshakeSetting setting);

  // Connects at once, within kConnectTimeLimit; a failed connect is fatal. Runs the executor's
  // io_context until the connect is settled, so it must come before that context runs.
  void Init(const std::string& host, std::int64_t port, std::int64_t alive, Logger* logger,
            std::string id);

  // Starts the keep-alive, the reader and the writer.
  void Run(CommandSink takeCommand);

  // Queues one whole message; messages leave in the order they were emitted, never mixed.
  // When nothing is being written the message is written at once, from the caller; only what
  // the connection does not take then waits for the writer.
  void Emit(std::string_view event, std::string_view data);
  // One message per frame, in order, and one write for all of them.
  void Emit(std::string_view event, std::span<const FrameView> frames);

  // The link's connection is open (its failure ends the process).
  bool Up() const { return sock.is_open(); }
  // Bytes emitted and not yet written to the connection.
  std::size_t Backlog() const { return outgoing_.Bytes() + sock.unsent(); }
  // Messages emitted and not yet written: frames, and the odd keep-alive or answer among them.
  std::size_t MessagesWaiting() const;

  // Returns true once Backlog() is below `cap`, false if the waiting coroutine was cancelled.
  asio::awaitable<bool> WaitForRoom(std::size_t cap);

 private:
  // Nothing once connected, else the fatal line.
  asio::awaitable<std::optional<std::string>> connect(std::string host, std::int64_t port);
  asio::awaitable<void> keepAliveThread();
  asio::awaitable<void> transportThread();
  asio::awaitable<void> writerThread();
  asio::awaitable<void> eventHandler(std::string_view event, std::string_view data);
  // Plain TCP, nothing waiting: the frames written from where they lie, only the rest queued.
  void emitNow(std::string_view event, std::span<const FrameView> frames);
  void flush();
  // Over TLS: what is queued becomes records at once (only as much as fills whole records
  // with `wholeRecords`), held by the connection until written.
  void seal(bool wholeRecords = false);
  // The queue's head, as much of it as one write takes.
  const std::vector<asio::const_buffer>& nextWrite();
  // What a write did: the bytes it took leave the queue; a failed write is fatal.
  void wrote(const asio::error_code& ec, std::size_t bytes);

  Logger* logger = nullptr;
  std::string cameraId;
  std::int64_t alive = 0;
  net::Stream sock;
  CommandSink takeCommand_;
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
  // Over TLS, the messages each seal() made into records, until those records are written.
  struct SealedRun {
    std::uint64_t end = 0;  // the connection's sealed bytes after it
    std::size_t messages = 0;
    std::string_view name;  // of its first message
  };
  std::deque<SealedRun> sealed_;
  asio::steady_timer wake_;       // the writer sleeps on it until it is handed bytes to write
  asio::steady_timer room_;       // WaitForRoom callers sleep on it until a write completes
  std::size_t waitingForRoom_ = 0;
};

}  // namespace vrqnd

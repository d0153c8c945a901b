#include "server/server.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config.hpp"
#include "net/connect.hpp"
#include "net/gathered_write.hpp"
#include "server/event_codec.hpp"

namespace vrqnd {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

// Bytes one write takes at most.
constexpr std::size_t kMaxWrite = 1024 * 1024;
// Over TLS, frames are sealed into records in steps of this many bytes as they are queued,
// while they are still in the cache (a record holds 16 KiB); the records go out together, and
// what waits for the server waits as records.
constexpr std::size_t kSealStep = 32 * 1024;
// Frames stop at the forwarding cap, well below this; answers to a server that asks without
// reading them would not, so the reader waits here (and the server's requests wait in TCP).
constexpr std::size_t kAnswerBacklog = 4 * 1024 * 1024;

}  // namespace

Server::Server(const asio::any_io_executor& executor)
    : sock(executor),
      wake_(executor, asio::steady_timer::time_point::max()),
      room_(executor, asio::steady_timer::time_point::max()) {}

void Server::Init(const std::string& host, std::int64_t port, std::int64_t alive_, Logger* logger_,
                  std::string id) {
  logger = logger_;
  alive = alive_;
  cameraId = std::move(id);
  // Init runs before the event loop does: run the loop here until the connect is settled, and
  // leave it ready to run again.
  // target() points into the executor it is called on: keep that one alive.
  const auto anyExecutor = sock.get_executor();
  auto* executor = anyExecutor.target<asio::io_context::executor_type>();
  if (executor == nullptr) throw std::logic_error("Server::Init needs an io_context's executor");
  auto& io = executor->context();
  std::optional<std::optional<std::string>> failure;
  asio::co_spawn(io, connect(host, port), [&](std::exception_ptr error, std::optional<std::string> line) {
    if (error) std::rethrow_exception(error);
    failure = std::move(line);
  });
  while (!failure && io.run_one() > 0) {
  }
  io.restart();
  if (!failure) logger->Fatal("Fail to connect socket server");
  if (*failure) logger->Fatal(**failure);
}

void Server::UseTls(std::unique_ptr<asio::ssl::context> context, net::HandshakeSetting setting) {
  tls_ = std::move(context);
  tlsSetting_ = std::move(setting);
  tlsSetting_.limit = kConnectTimeLimit;
}

asio::awaitable<std::optional<std::string>> Server::connect(std::string host, std::int64_t port) {
  asio::steady_timer deadline(sock.get_executor());
  deadline.expires_after(kConnectTimeLimit);
  const bool connected = co_await net::connectWithin(sock.tcp(), host, port, deadline);
  if (!connected) co_return "Fail to connect socket server";
  // Writes at once from the emitter take what the connection has room for and never wait.
  net::prepareConnection(sock.tcp());
  if (!tls_) co_return std::nullopt;
  auto failure = co_await net::clientHandshake(sock, *tls_, tlsSetting_.expectedName, deadline, early_);
  // Frames are sealed as they are emitted, while they are still in the cache; what the
  // connection does not take at once goes with the writer.
  sock.sealNow();
  if (!failure) co_return std::nullopt;
  co_return "Fail to connect socket server over TLS: " + net::describeHandshakeFailure(*failure, tlsSetting_);
}

void Server::Run(CommandSink takeCommand) {
  takeCommand_ = std::move(takeCommand);
  auto ex = sock.get_executor();
  // The server object lives as long as the process, so its tasks cannot outlive it.
  asio::co_spawn(ex, keepAliveThread(), asio::detached);
  asio::co_spawn(ex, transportThread(), asio::detached);
  asio::co_spawn(ex, writerThread(), asio::detached);
}

void Server::Emit(std::string_view event, std::string_view data) {
  outgoing_.Push(event, data);
  flush();
}

void Server::Emit(std::string_view event, std::span<const FrameView> frames) {
  if (!sock.tls() && !writerOwnsQueue_ && outgoing_.Empty()) {
    emitNow(event, frames);
    return;
  }
  for (const FrameView frame : frames) {
    outgoing_.Push(event, frame);
    if (outgoing_.Bytes() >= kSealStep && sock.tls()) seal(/*wholeRecords=*/true);
  }
  flush();
}

void Server::emitNow(std::string_view event, std::span<const FrameView> frames) {
  if (frames.empty()) return;
  if (event != nowName_) {
    nowName_ = event;
    nowHead_ = eventHead(event);
    nowBetween_ = std::string(kEventClosing) + nowHead_;
  }
  // Each frame where the reader has it, between its message's head and end: one write for the
  // whole burst and no copy of the frames; one constant piece ends a message and opens the next.
  gather_.clear();
  std::size_t total = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    gather_.push_back(asio::buffer(i == 0 ? nowHead_ : nowBetween_));
    gather_.emplace_back(frames[i].data(), frames[i].size());
    total += frames[i].size();
  }
  gather_.push_back(asio::buffer(kEventClosing));
  const std::size_t wrapping = nowHead_.size() + kEventClosing.size();
  total += frames.size() * wrapping;

  asio::error_code ec;
  std::size_t written = net::writeNowGathered(sock.tcp(), gather_, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) logger->Fatal(fmt::format("Failed to emit on event: {}.", escapeForLog(event)));
  if (written == total) return;
  // The connection is full: the rest is copied into the queue, from the first message it did
  // not take whole, and the writer has the queue to itself until it is drained.
  std::size_t i = 0;
  for (; written >= wrapping + frames[i].size(); ++i) written -= wrapping + frames[i].size();
  outgoing_.Push(event, frames[i], written);
  for (++i; i < frames.size(); ++i) outgoing_.Push(event, frames[i]);
  writerOwnsQueue_ = true;
  wake_.cancel();
}

void Server::seal(bool wholeRecords) {
  for (;;) {
    const std::size_t before = outgoing_.Size();
    const std::string_view name = outgoing_.NameAt(0);
    asio::error_code ec;
    const std::size_t n = sock.seal(nextWrite(), ec, wholeRecords);
    if (n == 0 && !ec) return;
    wrote(ec, n);
    sealed_.push_back({sock.sealedBytes(), before - outgoing_.Size(), name});
  }
}

std::size_t Server::MessagesWaiting() const {
  std::size_t waiting = outgoing_.Size();
  for (const SealedRun& run : sealed_) {
    if (run.end > sock.sentBytes()) waiting += run.messages;
  }
  return waiting;
}

void Server::flush() {
  if (sock.tls()) seal();
  if (writerOwnsQueue_ || (outgoing_.Empty() && sock.unsent() == 0)) return;
  asio::error_code ec;
  const std::size_t n = sock.writeNow(nextWrite(), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  wrote(ec, n);
  if (!outgoing_.Empty() || sock.unsent() > 0) {
    // The connection is full: the writer waits until it takes more, and has the queue to itself.
    writerOwnsQueue_ = true;
    wake_.cancel();
  }
}

const std::vector<asio::const_buffer>& Server::nextWrite() {
  gather_.clear();
  outgoing_.Gather(gather_, kMaxWrite);
  return gather_;
}

void Server::wrote(const asio::error_code& ec, std::size_t bytes) {
  while (!sealed_.empty() && sealed_.front().end <= sock.sentBytes()) sealed_.pop_front();
  if (ec) {
    // Over TLS the first message not wholly written is in the oldest records still waiting.
    const std::string_view name = sealed_.empty() ? outgoing_.NameAt(bytes) : sealed_.front().name;
    logger->Fatal(fmt::format("Failed to emit on event: {}.", escapeForLog(name)));
  }
  outgoing_.Consume(bytes);
  if (waitingForRoom_ > 0) room_.cancel();
}

asio::awaitable<bool> Server::WaitForRoom(std::size_t cap) {
  while (Backlog() >= cap) {
    ++waitingForRoom_;
    co_await room_.async_wait(as_tuple(use_awaitable));
    --waitingForRoom_;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Server::writerThread() {
  for (;;) {
    if (!writerOwnsQueue_) {
      co_await wake_.async_wait(as_tuple(use_awaitable));
      continue;
    }
    // flush() stays out while the writer owns the queue, so the gather buffers are its own.
    // Over TLS everything queued is sealed at once, so the writer only drains the records.
    while (!outgoing_.Empty() || sock.unsent() > 0) {
      auto [ec, n] = co_await sock.async_write_some(nextWrite(), as_tuple(use_awaitable));
      wrote(ec, n);
    }
    writerOwnsQueue_ = false;
  }
}

asio::awaitable<void> Server::keepAliveThread() {
  if (alive <= 0) {
    logger->Print(fmt::format("server keep-alive disabled: interval {}s", alive));
    co_return;
  }
  asio::steady_timer timer(sock.get_executor());
  for (;;) {
    timer.expires_after(std::chrono::seconds(alive));
    co_await timer.async_wait(as_tuple(use_awaitable));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    Emit("pin", std::to_string(now.count()));
  }
}

asio::awaitable<void> Server::transportThread() {
  std::array<char, BlockSize> cur{};
  EventReader reader;
  // What came with the end of a TLS handshake is read already.
  reader.Append(early_);
  early_ = {};
  for (;;) {
    // Every complete message is acted on now, in the order it came.
    while (auto event = reader.Next()) {
      if (event->name == "camera-id") co_await WaitForRoom(kAnswerBacklog);
      co_await eventHandler(event->name, event->data);
    }
    if (auto dropped = reader.TakeDiscarded()) {
      logger->Limited("discarded server input",
                      fmt::format("server sent {} bytes without an end marker; discarded", dropped));
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(cur), as_tuple(use_awaitable));
    if (ec) logger->Fatal("server data receive error" + ec.message());
    reader.Append(std::string_view(cur.data(), n));
  }
}

std::string unrecognizedEventLine(std::string_view name, std::string_view data) {
  std::string shown = escapeForLog(name.substr(0, kLoggedNameLimit));
  if (name.size() > kLoggedNameLimit) shown += fmt::format("... ({} bytes in all)", name.size());
  return fmt::format("unrecognized event: {}, with data: {}\n", shown, escapeForLog(data.substr(0, 10)));
}

asio::awaitable<void> Server::eventHandler(std::string_view event, std::string_view data) {
  if (event == "pon") co_return;
  if (event == "close" || event == "image") {
    co_await takeCommand_(event == "image" ? Command::kImage : Command::kClose);
  } else if (event == "camera-id") {
    Emit("camera-id", cameraId);
  } else {
    logger->Limited("unrecognized event", unrecognizedEventLine(event, data));
  }
}

}  // namespace vrqnd

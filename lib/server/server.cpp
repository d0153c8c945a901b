#include "server/server.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include "net/block_size.hpp"
#include "net/connect.hpp"
#include "net/gathered_write.hpp"
#include "server/event_codec.hpp"

namespace vrqnd {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

// Frames stop at the forwarding cap, well below this; answers to a server that asks without
// reading them would not, so the reader waits here (and the server's requests wait in TCP).
constexpr std::size_t kAnswerBacklog = 4 * 1024 * 1024;

}  // namespace

Server::Server(const asio::any_io_executor& executor)
    : sock_(executor),
      wake_(executor, asio::steady_timer::time_point::max()),
      room_(executor, asio::steady_timer::time_point::max()) {}

void Server::Init(std::string host, std::int64_t port, std::int64_t alive, Logger* logger, std::string id) {
  host_ = std::move(host);
  port_ = port;
  logger_ = logger;
  alive_ = alive;
  cameraId_ = std::move(id);
}

void Server::UseTls(std::unique_ptr<asio::ssl::context> context, net::HandshakeSetting setting) {
  tls_ = std::move(context);
  tlsSetting_ = std::move(setting);
  tlsSetting_.limit = kConnectTimeLimit;
}

asio::awaitable<std::optional<LogLine>> Server::Connect() {
  asio::steady_timer deadline(sock_.get_executor());
  deadline.expires_after(kConnectTimeLimit);
  const bool connected = co_await net::connectWithin(sock_.Tcp(), host_, port_, deadline);
  if (!connected) co_return LogLine("Fail to connect socket server");
  // Writes at once from the emitter take what the connection has room for and never wait.
  net::prepareConnection(sock_.Tcp());
  if (!tls_) co_return std::nullopt;
  auto failure = co_await net::clientHandshake(sock_, *tls_, tlsSetting_.expectedName, deadline, early_);
  // Writes at once take everything; what the connection does not take goes with the writer.
  sock_.HoldUnsent();
  if (!failure) co_return std::nullopt;
  co_return LogLine("Fail to connect socket server over TLS: " +
                    net::describeHandshakeFailure(*failure, tlsSetting_));
}

void Server::Run(CommandSink takeCommand, LinkLost lost) {
  takeCommand_ = std::move(takeCommand);
  lostTo_ = std::move(lost);
  auto ex = sock_.get_executor();
  // The server object lives as long as the process, so its tasks cannot outlive it.
  asio::co_spawn(ex, keepAliveThread(), asio::detached);
  asio::co_spawn(ex, transportThread(), asio::detached);
  asio::co_spawn(ex, writerThread(), asio::detached);
}

void Server::lose(LogLine line) {
  if (lost_) return;
  lost_ = true;
  wake_.cancel();
  room_.cancel();
  // From the loop: a failed write is found inside an Emit, deep in its caller's work.
  asio::post(sock_.get_executor(), [this, line = std::move(line)]() mutable { lostTo_(std::move(line)); });
}

void Server::Emit(std::string_view event, std::string_view data) {
  if (lost_) return;
  outgoing_.Push(event, data);
  flush();
}

void Server::Emit(std::string_view event, std::span<const FrameView> frames) {
  if (lost_) return;
  if (!sock_.IsTls() && !writerOwnsQueue_ && outgoing_.Empty()) {
    emitNow(event, frames);
    return;
  }
  for (const FrameView frame : frames) {
    outgoing_.Push(event, frame);
    if (sock_.TakesAhead(outgoing_.Bytes(), /*more=*/true)) takeAhead(/*more=*/true);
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
  std::size_t written = net::writeNowGathered(sock_.Tcp(), gather_, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec) {
    lose(LogLine(fmt::format("Failed to emit on event: {}.", escapeForLog(event))));
    return;
  }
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

void Server::takeAhead(bool more) {
  for (;;) {
    asio::error_code ec;
    const std::size_t n = sock_.TakeAhead(nextWrite(), ec, more);
    if (n == 0 && !ec) return;
    wrote(ec, n);
    if (lost_) return;
  }
}

void Server::flush() {
  if (lost_) return;
  // Even while the writer owns the queue: a stream that takes ahead takes everything here, so
  // the writer's own writes carry none of the bytes it took already.
  if (sock_.TakesAhead(outgoing_.Bytes(), /*more=*/false)) takeAhead(/*more=*/false);
  if (writerOwnsQueue_ || (outgoing_.Empty() && sock_.Held() == 0)) return;
  asio::error_code ec;
  const std::size_t n = sock_.WriteNow(nextWrite(), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  wrote(ec, n);
  if (lost_) return;
  if (!outgoing_.Empty() || sock_.Held() > 0) {
    // The connection is full: the writer waits until it takes more, and has the queue to itself.
    writerOwnsQueue_ = true;
    wake_.cancel();
  }
}

const std::vector<asio::const_buffer>& Server::nextWrite() {
  gather_.clear();
  outgoing_.Gather(gather_, net::Stream::kMaxWrite);
  return gather_;
}

void Server::wrote(const asio::error_code& ec, std::size_t bytes) {
  // The stream may hold some of what it took: the messages those bytes belong to still wait.
  const std::size_t held = sock_.Held();
  if (ec) {
    lose(LogLine(fmt::format("Failed to emit on event: {}.", escapeForLog(outgoing_.NameAt(bytes, held)))));
    return;
  }
  outgoing_.Consume(bytes, held);
  if (waitingForRoom_ > 0) room_.cancel();
}

asio::awaitable<bool> Server::WaitForRoom(std::size_t cap) {
  while (Backlog() >= cap) {
    ++waitingForRoom_;
    co_await room_.async_wait(as_tuple(use_awaitable));
    --waitingForRoom_;
    if (lost_) co_return false;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Server::writerThread() {
  while (!lost_) {
    if (!writerOwnsQueue_) {
      co_await wake_.async_wait(as_tuple(use_awaitable));
      continue;
    }
    // flush() writes nothing while the writer owns the queue, so the gather buffers are its
    // own; what the stream took ahead it holds, and the writer's writes drain it.
    while (!lost_ && (!outgoing_.Empty() || sock_.Held() > 0)) {
      auto [ec, n] = co_await sock_.async_write_some(nextWrite(), as_tuple(use_awaitable));
      wrote(ec, n);
    }
    writerOwnsQueue_ = false;
  }
}

asio::awaitable<void> Server::keepAliveThread() {
  if (alive_ <= 0) {
    logger_->Print(fmt::format("server keep-alive disabled: interval {}s", alive_));
    co_return;
  }
  asio::steady_timer timer(sock_.get_executor());
  while (!lost_) {
    timer.expires_after(std::chrono::seconds(alive_));
    co_await timer.async_wait(as_tuple(use_awaitable));
    // Not system_clock::now(): on 32-bit ARM, Debian 12's libstdc++ reads the clock with a
    // 32-bit time_t, which ends in January 2038; std::time is built with this program's own.
    Emit("pin", std::to_string(static_cast<long long>(std::time(nullptr))));
  }
}

asio::awaitable<void> Server::transportThread() {
  std::array<char, BlockSize> cur{};
  EventReader reader;
  // What came with the end of a TLS handshake is read already.
  reader.Append(early_);
  early_ = {};
  while (!lost_) {
    // Every complete message is acted on now, in the order it came.
    while (auto event = reader.Next()) {
      if (event->name == "camera-id") co_await WaitForRoom(kAnswerBacklog);
      if (lost_) co_return;
      eventHandler(event->name, event->data);
    }
    if (auto dropped = reader.TakeDiscarded()) {
      logger_->Limited("discarded server input",
                       fmt::format("server sent {} bytes without an end marker; discarded", dropped));
    }
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(cur), as_tuple(use_awaitable));
    if (ec) {
      lose(LogLine("server data receive error" + ec.message()));
      co_return;
    }
    reader.Append(std::string_view(cur.data(), n));
  }
}

std::string unrecognizedEventLine(std::string_view name, std::string_view data) {
  std::string shown = escapeForLog(name.substr(0, kLoggedNameLimit));
  if (name.size() > kLoggedNameLimit) shown += fmt::format("... ({} bytes in all)", name.size());
  return fmt::format("unrecognized event: {}, with data: {}\n", shown, escapeForLog(data.substr(0, 10)));
}

void Server::eventHandler(std::string_view event, std::string_view data) {
  if (event == "pon") return;
  if (event == "close" || event == "image") {
    takeCommand_(event == "image" ? Command::kImage : Command::kClose);
  } else if (event == "camera-id") {
    Emit("camera-id", cameraId_);
  } else {
    logger_->Limited("unrecognized event", unrecognizedEventLine(event, data));
  }
}

}  // namespace vrqnd

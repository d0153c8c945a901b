#include "support/session_rig.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

#include "peers/camera_dialect.hpp"
#include "peers/rtp_source.hpp"

#ifdef __linux__
#include <sys/socket.h>
#endif

namespace vrqnd::testing {

namespace {
using asio::ip::tcp;
// Makes each awaited operation return its error code as a value instead of throwing, so
// cancellation and EOF are handled as ordinary branches.
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

LoopbackCamera::LoopbackCamera(asio::io_context& io, Setup setup)
    : setup_(std::move(setup)),
      acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      socket_(io),
      wake_(io) {
  // Set on the listener because an accepted connection takes its buffer size from there.
  if (setup_.receiveBuffer > 0)
    acceptor_.set_option(asio::socket_base::receive_buffer_size(setup_.receiveBuffer));
  // The acceptor was bound to port 0 in the initializer list, so the system has already picked the
  // port these URIs contain.
  const peers::detail::CameraUris uris{biosUri(), fullUri()};
  dialect_ = setup_.options.dialect == peers::Dialect::kStandards
                 ? peers::detail::makeStandardsServer(setup_.options, uris)
                 : peers::detail::makeOriginalScript(setup_.options, uris);
  rtp_ = std::make_unique<peers::detail::RtpSource>(setup_.options.stream, 1, 1, 1);
  asio::co_spawn(io, serve(), asio::detached);
}

LoopbackCamera::~LoopbackCamera() = default;

std::uint16_t LoopbackCamera::port() const { return acceptor_.local_endpoint().port(); }
std::string LoopbackCamera::biosUri() const { return fmt::format("rtsp://127.0.0.1:{}", port()); }
std::string LoopbackCamera::fullUri() const { return biosUri() + "/cam/realmonitor?channel=1&subtype=0"; }

void LoopbackCamera::pauseReading() {
  paused_ = true;
  // Out of a pending read before it takes anything more.
  asio::error_code ignored;
  socket_.cancel(ignored);
}

void LoopbackCamera::resumeReading() {
  paused_ = false;
  wake_.cancel();
}

void LoopbackCamera::closeConnection() {
  asio::error_code ignored;
  socket_.close(ignored);
}

std::size_t LoopbackCamera::unread() {
  asio::error_code ignored;
  return socket_.is_open() ? socket_.available(ignored) : 0;
}

tcp::endpoint LoopbackCamera::peer() {
  asio::error_code ignored;
  return socket_.remote_endpoint(ignored);
}

asio::awaitable<void> LoopbackCamera::serve() {
  auto [acceptError, socket] = co_await acceptor_.async_accept(useTuple);
  if (acceptError) co_return;
  socket_ = std::move(socket);
  accepted_ = true;
  std::string pending;
  std::vector<char> block(64 * 1024);
  for (;;) {
    if (paused_) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(useTuple);
      continue;
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(block), useTuple);
    if (ec == asio::error::operation_aborted && paused_) continue;
    if (ec) {
      // The session closed or shut its side: the camera closes too.
      socket_.close();
      ended_ = true;
      co_return;
    }
    pending.append(block.data(), n);
    for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
      std::string request = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      requests.push_back(request);
      auto reaction = dialect_->handle(request, *rtp_);
      for (auto& e : reaction.errors) errors.push_back(std::move(e));
      if (reaction.close) {
        socket_.close();
        ended_ = true;
        co_return;
      }
      for (const auto& answer : reaction.answers) {
        auto [writeError, written] = co_await asio::async_write(socket_, asio::buffer(answer.text), useTuple);
        if (writeError) {
          ended_ = true;
          co_return;
        }
        // A failed write ends the connection here, as it does for a TLS terminator in front of
        // a camera: what arrived meanwhile is never read.
        if (answer.startStream && setup_.framesAfterPlay > 0 &&
            !co_await writeFrames(setup_.framesAfterPlay)) {
          ended_ = true;
          co_return;
        }
      }
    }
  }
}

asio::awaitable<bool> LoopbackCamera::writeFrames(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = setup_.framePayload;
    out.push_back('$');
    out.push_back('\0');
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xff));
    // Each payload starts with its number, so order and loss show.
    const std::uint16_t seq = frameSeq_++;
    std::string payload(size, static_cast<char>(seq & 0xff));
    payload[0] = static_cast<char>(seq >> 8);
    payload[1] = static_cast<char>(seq & 0xff);
    out += payload;
  }
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), useTuple);
  co_return !ec;
}

asio::awaitable<bool> RecordingSink::WaitForRoom() {
  waiting = true;
  // A wait ended by giveRoom() reports cancellation too; what tells it from a session that stopped
  // waiting is that room is already true.
  while (!room) {
    roomTimer_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await roomTimer_.async_wait(useTuple);
    // Cancelled without room: the session stopped waiting.
    if (ec && !room) {
      waiting = false;
      co_return false;
    }
  }
  waiting = false;
  co_return true;
}

void RecordingSink::Take(std::span<const FrameView> taken) {
  // Copied into vectors of their own, so the records do not depend on how long the caller's
  // buffers live. onTake comes last and can already see the new frames.
  for (const FrameView f : taken) frames.emplace_back(f.begin(), f.end());
  if (onTake) onTake();
}

void RecordingSink::giveRoom() {
  room = true;
  roomTimer_.cancel();
}

bool runUntil(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    // A context that ran out of work stays stopped and would return at once from each later run,
    // hence the restart. The 50 ms limit lets the guard be checked even when no handler is due.
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool shrinkSendBuffer(const tcp::endpoint& local, int bytes) {
#ifdef __linux__
  std::error_code ignored;
  // Finds the socket by its address: each open descriptor of the process is asked for its local
  // end until an IPv4 TCP socket matches.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family != AF_INET) continue;
    tcp::endpoint found;
    std::memcpy(found.data(), &address, sizeof(sockaddr_in));
    if (found != local) continue;
    int type = 0;
    socklen_t typeLength = sizeof type;
    // TCP and UDP ports are separate, so a datagram socket could have the same address and port.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_STREAM) continue;
    // The listening and accepted sockets of the camera share no local port with the session.
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  }
#endif
  (void)local;
  (void)bytes;
  return false;
}

}  // namespace vrqnd::testing

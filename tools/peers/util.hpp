#pragma once

// Internal helpers shared by the fake peers; not part of their public interface.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vrqnd::peers::detail {

inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

inline constexpr std::size_t kMinPayload = 20;
inline constexpr std::size_t kMaxPayload = 65535;

// Lower-case hex MD5 of `text`.
std::string md5Hex(std::string_view text);
// Lower-case hex SHA-256 of `text`.
std::string sha256Hex(std::string_view text);
// Standard base64 of `bytes`, with padding.
std::string base64(std::string_view bytes);

// `text` with CR, LF, quotes, backslashes and non-printable bytes written as escapes.
std::string escape(std::string_view text);

std::string randomHex(std::size_t bytes);

std::uint64_t steadyNs();
// Nanoseconds since the Unix epoch: comparable with what other processes note down.
std::uint64_t wallNs();

// filler()[j] == j & 0xff, long enough that the payload filler of any frame is one memcpy
// from offset (seq + 20) & 0xff.
const std::uint8_t* filler();
inline constexpr std::size_t kFillerSize = 256 + kMaxPayload + 64;

inline std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t be32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline std::uint64_t be64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// An io_context served by one thread of its own.
class IoThread {
 public:
  IoThread() = default;
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread();

  asio::io_context& io() { return io_; }
  void start();
  bool inLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `shutdown` on the loop so every task can end on its own, then joins. A loop that
  // does not drain within a grace time is stopped outright. Safe to call more than once.
  void stop(std::function<void()> shutdown);

  // Runs `fn` on the loop and waits for it (bounded, in case the loop is gone).
  void runSync(std::function<void()> fn);

 private:
  asio::io_context io_{1};
  std::thread thread_;
  std::promise<void> finished_;
  std::future<void> finishedFuture_ = finished_.get_future();
  std::mutex stopMutex_;
  bool stopped_ = false;
};

// Loopback only: the peers never listen anywhere else; `host` is a loopback address
// (127.0.0.1, ::1), anything else throws. The socket is close-on-exec.
asio::ip::tcp::acceptor listenLoopback(asio::io_context& io, const std::string& host, std::uint16_t port);

// `host` as a URI carries it: an IPv6 literal in brackets.
std::string uriHost(const std::string& host);

// A listener on loopback and the one thread that serves it: the frame of each peer.
class LoopbackPeer {
 public:
  // Binds at once; throws if the port cannot be bound or `host` is not a loopback address.
  LoopbackPeer(const std::string& host, std::uint16_t port);

  std::uint16_t port() const { return port_; }
  asio::io_context& io() { return loop_.io(); }
  // Starts the thread; each accepted connection (no delay, close-on-exec) goes to `onAccept`
  // on the loop.
  void serve(std::function<void(asio::ip::tcp::socket)> onAccept);
  // Closes the listener and runs `closeConnections` on the loop, then joins. Idempotent.
  void stop(std::function<void()> closeConnections);
  void runSync(std::function<void()> fn) { loop_.runSync(std::move(fn)); }

 private:
  asio::awaitable<void> acceptLoop(std::function<void(asio::ip::tcp::socket)> onAccept);

  IoThread loop_;
  // After the loop, so the socket goes before the io_context it belongs to.
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
};

// Keeps a socket out of processes the test spawns.
void closeOnExec(int fd);

}  // namespace vrqnd::peers::detail

/*
 * Digests, encodings, clocks and random hex for the peers, and below them the thread and listener
 * a peer runs on. LoopbackPeer binds its acceptor in the constructor; serve() queues the accept
 * coroutine on the IoThread's io_context, then starts the thread, and new sockets reach the
 * callback there. Teardown reverses this: stop() posts the closing of the acceptor to the loop,
 * the pending accept ends, the loop runs out of work and the thread is joined.
 */
#include "peers/util.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include <random>
#include <stdexcept>

namespace vrqnd::peers::detail {

namespace {

std::string hexDigest(std::string_view text, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string md5Hex(std::string_view text) { return hexDigest(text, EVP_md5()); }
std::string sha256Hex(std::string_view text) { return hexDigest(text, EVP_sha256()); }

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char byte : bytes) {
    // Only the low `held` bits still count, at most 12 here, so older bits may shift out of the
    // top. "M" (77) gives 77 >> 2 = 19, 'T', and leaves two bits; padded with zeros below they
    // make 16, 'Q', hence "TQ==".
    bits = (bits << 8) | byte;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 63]);
    }
  }
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    // Plain char may be signed; without the cast a byte such as 0xc3 would index kHex with a
    // negative number.
    auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          out += "\\x";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0f]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string randomHex(std::size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    auto byte = static_cast<unsigned>(engine() & 0xff);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0f]);
  }
  return out;
}

std::uint64_t steadyNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t wallNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

const std::uint8_t* filler() {
  static const auto table = [] {
    // On the heap because the table is about 64 KB. It is built on the first call and lives until
    // the program exits, so callers may keep the pointer.
    auto t = std::make_unique<std::array<std::uint8_t, kFillerSize>>();
    for (std::size_t j = 0; j < kFillerSize; ++j) (*t)[j] = static_cast<std::uint8_t>(j & 0xff);
    return t;
  }();
  return table->data();
}

IoThread::~IoThread() { stop(nullptr); }

// run() returns once no work is left, so something must be queued before this call or the thread
// ends at once.
void IoThread::start() {
  thread_ = std::thread([this] {
    for (;;) {
      try {
        io_.run();
        break;
      } catch (...) {
        // A task that throws must not take the whole peer down; the others keep running.
      }
    }
    finished_.set_value();
  });
}

void IoThread::stop(std::function<void()> shutdown) {
  std::lock_guard<std::mutex> lock(stopMutex_);
  if (stopped_) return;
  stopped_ = true;
  if (!thread_.joinable()) return;
  if (inLoop()) {
    // Cannot join ourselves; the owner's destructor runs on another thread and joins.
    stopped_ = false;
    io_.stop();
    return;
  }
  if (shutdown) asio::post(io_, std::move(shutdown));
  // finished_ is set when run() returns, which gives the join a time limit that std::thread itself
  // lacks. Without a shutdown task, a loop with pending work uses up the whole two seconds.
  if (finishedFuture_.wait_for(std::chrono::seconds(2)) != std::future_status::ready) io_.stop();
  thread_.join();
}

void IoThread::runSync(std::function<void()> fn) {
  // On the loop thread, posting and waiting would block the very thread that has to run `fn`.
  // Before start() or after the join nobody would run it, so it is called directly.
  if (inLoop() || !thread_.joinable()) {
    fn();
    return;
  }
  // Shared, because after a timeout the caller leaves while the queued task still needs the
  // promise. If `fn` throws, the promise is dropped unset, which also ends the wait; the caller
  // doesn't see the exception.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::post(io_, [fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  future.wait_for(std::chrono::seconds(5));
}

void closeOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

asio::ip::tcp::acceptor listenLoopback(asio::io_context& io, const std::string& host, std::uint16_t port) {
  asio::error_code bad;
  // Accepts address literals only, so a name such as "localhost" throws too.
  const asio::ip::address address = asio::ip::make_address(host, bad);
  if (bad || !address.is_loopback()) throw std::invalid_argument("not a loopback address: " + host);
  asio::ip::tcp::endpoint endpoint(address, port);
  asio::ip::tcp::acceptor acceptor(io);
  // Created close-on-exec: a test that spawns the bridge must not hand it our listener,
  // or the port would stay bound (and accept into a void) after the peer is gone.
  int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  acceptor.assign(endpoint.protocol(), fd);
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

std::string uriHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

LoopbackPeer::LoopbackPeer(const std::string& host, std::uint16_t port)
    : acceptor_(listenLoopback(loop_.io(), host, port)), port_(acceptor_.local_endpoint().port()) {}

void LoopbackPeer::serve(std::function<void(asio::ip::tcp::socket)> onAccept) {
  // Spawned before start(), so the loop has work when it begins to run. An exception out of
  // `onAccept` ends the coroutine and is dropped here, and with it the accepting.
  asio::co_spawn(loop_.io(), acceptLoop(std::move(onAccept)), [](std::exception_ptr) {});
  loop_.start();
}

void LoopbackPeer::stop(std::function<void()> closeConnections) {
  loop_.stop([this, closeConnections = std::move(closeConnections)] {
    asio::error_code ec;
    // Closing completes the pending accept with operation_aborted, which lets acceptLoop return.
    // The error_code form doesn't throw, so closeConnections runs either way.
    acceptor_.close(ec);
    if (closeConnections) closeConnections();
  });
}

asio::awaitable<void> LoopbackPeer::acceptLoop(std::function<void(asio::ip::tcp::socket)> onAccept) {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(useTuple);
    if (ec) {
      // Errors arrive in the tuple instead of as exceptions. Only a closed or cancelled acceptor
      // ends the loop; after other failures it accepts again.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;
    }
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    closeOnExec(socket.native_handle());
    onAccept(std::move(socket));
  }
}

}  // namespace vrqnd::peers::detail

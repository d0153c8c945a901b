// Accepting and serving the fake camera's connections: a reader that cuts requests and hands
// them to the dialect, a writer that sends the answers and the RTP source's frames, and the
// stats every test reads.

#include "peers/fake_camera.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>

#include "peers/camera_dialect.hpp"
#include "peers/rtp_source.hpp"
#include "peers/util.hpp"

namespace vrqnd::peers {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using detail::useTuple;

// Byte limit handed to the RTP source for one unpaced batch; a queued answer gets its turn between
// batches.
constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kMaxRequests = 10000;
constexpr std::size_t kMaxErrors = 1000;
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// Bytes of due frames in one write at most when paced; after a stall the rest follow at once.
constexpr std::size_t kMaxPacedBytes = 1024 * 1024;
constexpr auto kSplitPause = std::chrono::milliseconds(30);

// Drops whole interleaved frames (a client's RTCP) at the front; false while one is incomplete.
bool skipInterleaved(std::string& pending) {
  // A frame is '$', a channel byte and a 16-bit big-endian length that leaves out these four
  // bytes: 24 01 00 1C means 4 + 28 = 32 bytes to drop. An incomplete frame stays in `pending` for
  // the next read to finish.
  while (!pending.empty() && pending[0] == '$') {
    if (pending.size() < 4) return false;
    const std::size_t frame = 4 + (static_cast<std::size_t>(static_cast<unsigned char>(pending[2])) << 8 |
                                   static_cast<unsigned char>(pending[3]));
    if (pending.size() < frame) return false;
    pending.erase(0, frame);
  }
  return true;
}

}  // namespace

struct FakeCamera::Impl {
  // Its coroutines own a connection through shared_ptr while Impl keeps only weak pointers, so it
  // is destroyed when the last coroutine lets go. `socket` must stay declared before `wake`, which
  // takes its executor from it.
  struct Conn {
    Impl& impl;
    tcp::socket socket;
    asio::steady_timer wake;
    std::uint64_t id;
    std::unique_ptr<detail::CameraDialect> dialect;
    detail::RtpSource rtp;
    std::deque<detail::Answer> out;
    bool closed = false;
    bool tornDown = false;
    std::uint64_t requests = 0;

    Conn(Impl& owner, tcp::socket s, std::uint64_t number, std::unique_ptr<detail::CameraDialect> d,
         detail::RtpSource source)
        : impl(owner),
          socket(std::move(s)),
          wake(socket.get_executor()),
          id(number),
          dialect(std::move(d)),
          rtp(std::move(source)) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    // Balances the increment accept() makes before it builds the connection. It runs once the
    // coroutines have ended, so openConnections can lag behind close().
    ~Conn() {
      std::lock_guard<std::mutex> lock(impl.mutex);
      --impl.st.openConnections;
      impl.changed.notify_all();
    }
    // The flag makes repeated calls harmless, as reader and writer both end with one. Socket
    // errors are ignored because the peer may have gone first. Cancelling `wake` brings a sleeping
    // writer to its `closed` test.
    void close() {
      if (closed) return;
      closed = true;
      asio::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      wake.cancel();
    }
  };

  // The order matters: the URIs need the port that was bound, and accept() passes the finished
  // URIs to the dialect, so serve() comes last.
  explicit Impl(CameraOptions o) : opt(std::move(o)), peer(opt.host, opt.port) {
    uris.bios = opt.uriBase.empty() ? fmt::format("rtsp://{}:{}", detail::uriHost(opt.host), peer.port())
                                    : opt.uriBase;
    uris.full = uris.bios + opt.path;
    peer.serve([this](tcp::socket s) { accept(std::move(s)); });
  }

  ~Impl() { stop(); }

  void stop() {
    peer.stop([this] {
      for (auto& weak : conns) {
        if (auto c = weak.lock()) c->close();
      }
      conns.clear();
    });
  }

  void addError(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (st.errors.size() < kMaxErrors) st.errors.push_back(std::move(text));
    changed.notify_all();
  }

  // `f` runs with the mutex held and must not call addError() or update(), since the mutex is not
  // recursive. What one call changes becomes visible to waitFor() together.
  template <typename F>
  void update(F&& f) {
    std::lock_guard<std::mutex> lock(mutex);
    f(st);
    changed.notify_all();
  }

  void handleRequest(Conn& c, std::string request) {
    if (c.tornDown)
      addError(fmt::format("connection {}: request after TEARDOWN: \"{}\"", c.id, detail::escape(request)));

    // Taken before the dialect works, so answerDelay counts from the arrival. The counter rises
    // before the comparison: with slowFrom 3 the first two requests are answered at once.
    const Clock::time_point arrived = Clock::now();
    const bool slow = ++c.requests >= opt.slowFrom;
    detail::Reaction r = c.dialect->handle(request, c.rtp);
    for (auto& e : r.errors) addError(fmt::format("connection {}: {}", c.id, e));
    update([&](CameraStats& s) {
      if (s.requests.size() < kMaxRequests) {
        // Has to be read before the answers move to the queue below. Without a CRLF, find gives
        // npos and substr keeps the whole text. The four vectors grow together, so one index
        // describes the same request in each.
        const std::string& answer = r.answers.empty() ? std::string() : r.answers.front().text;
        s.statuses.push_back(answer.substr(0, answer.find("\r\n")));
        s.framesAtRequest.push_back(s.framesSent);
        s.answersAtRequest.push_back(s.answers);
        s.requests.push_back(std::move(request));
      }
      s.keepAlives += r.keepAlive;
      s.teardowns += r.teardown;
      s.challenges += r.challenge;
      s.expiries += r.expired;
    });
    // The answer to TEARDOWN is still sent. `tornDown` also keeps a PLAY answer that is waiting in
    // the queue from starting the stream again.
    if (r.teardown) {
      c.tornDown = true;
      c.rtp.stop();
    }
    // The stats are updated by now, so a request that costs the client its connection is still
    // recorded.
    if (r.close) {
      c.close();
      return;
    }
    if (r.answers.empty()) return;
    for (auto& a : r.answers) {
      if (slow && a.handshake) a.due = arrived + opt.answerDelay;
      c.out.push_back(std::move(a));
    }
    // The writer may be asleep until the next frame or without a deadline; this makes it look at
    // the queue. If it is in the middle of a write, it finds the answer on its next round.
    c.wake.cancel();
  }

  // Closes a connection whose session has seen no request for the session timeout.
  asio::awaitable<void> idleWatch(std::shared_ptr<Conn> c) {
    // close() does not cancel this timer, so a closed connection can be held for up to one more
    // tick. With a timeout of 2 s an idle session ends about 2.0 to 2.1 s after its last request.
    asio::steady_timer tick(c->socket.get_executor());
    const unsigned seconds = opt.standards.sessionTimeout;
    while (!c->closed) {
      tick.expires_after(std::chrono::milliseconds(100));
      co_await tick.async_wait(useTuple);
      const auto since = c->dialect->idleSince();
      if (c->closed || !since) continue;
      if (Clock::now() - *since > std::chrono::seconds(seconds)) {
        addError(fmt::format("connection {}: no request for {} s; session closed", c->id, seconds));
        update([](CameraStats& s) { ++s.idleClosed; });
        c->close();
      }
    }
  }

  // Called only after a successful write, so a batch that failed is not counted. A single update
  // keeps a handshake and the frames written with it in step.
  void account(const detail::Tally& t, bool play, bool answered) {
    if (!t.frames && !play && !answered) return;
    update([&](CameraStats& s) {
      s.answers += answered;
      s.framesSent += t.frames;
      s.rtcpSent += t.rtcp;
      s.picturesSent += t.pictures;
      s.bytesSent += t.bytes;
      s.earlySent += t.early;
      if (play) ++s.handshakes;
    });
  }

  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    std::string batch;
    batch.reserve(kBatchBytes + c->rtp.maxFrameBytes());
    asio::steady_timer pause(c->socket.get_executor());
    detail::RtpSource& rtp = c->rtp;

    // A round sends one queued answer or one batch of frames, answers first. Nothing suspends
    // between finding the queue empty and going to sleep, so a cancel from handleRequest() cannot
    // slip in between.
    while (!c->closed) {
      detail::Tally t;
      batch.clear();
      bool play = false;
      bool answered = false;
      // An answer without a delay keeps the default `due`, the clock's epoch, and passes. A new
      // request cancels the timer too, hence the return to the top to test again.
      if (!c->out.empty() && c->out.front().due > Clock::now()) {
        // A slow camera: nothing else goes before the answer (no stream runs yet).
        c->wake.expires_at(c->out.front().due);
        co_await c->wake.async_wait(useTuple);
        continue;
      } else if (!c->out.empty()) {
        answered = true;
        detail::Answer a = std::move(c->out.front());
        c->out.pop_front();
        play = a.play;
        const EarlyMedia early = c->tornDown ? EarlyMedia::kNone : opt.stream.earlyMedia;
        if (a.startStream && early == EarlyMedia::kBeforePlayAnswer) rtp.appendEarly(batch, t);
        std::size_t from = 0;
        // Both parts need at least one byte; 101 bytes go out as 50 and 51. `from` then limits the
        // append below to the second part. Early media already in the batch travels with the
        // first.
        if (opt.splitAnswers && a.handshake && a.text.size() > 1) {
          from = a.text.size() / 2;
          batch.append(a.text, 0, from);
          auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(batch), useTuple);
          if (ec) break;
          batch.clear();
          pause.expires_after(kSplitPause);
          co_await pause.async_wait(useTuple);
          if (c->closed) break;
        }
        batch.append(a.text, from);
        if (a.setup && early == EarlyMedia::kAfterSetupAnswer) rtp.appendEarly(batch, t);
        // The reader may have handled a TEARDOWN during the pause above, so the flag is read
        // afresh here.
        if (a.startStream && !c->tornDown) {
          rtp.start(Clock::now());
          if (opt.stream.framesWithPlayAnswer)
            rtp.append(batch, rtp.paced() ? 1 : UINT64_MAX, kBatchBytes, t);
        }
      } else if (rtp.streaming()) {
        // Unpaced frames are held back only by the socket. Paced ones are limited to those due by
        // now; when none is, the writer sleeps until the next, or until a request cancels the
        // wait.
        if (!rtp.paced()) {
          rtp.append(batch, UINT64_MAX, kBatchBytes, t);
        } else if (const std::uint64_t due = rtp.due(Clock::now()); due > 0) {
          rtp.append(batch, due, kMaxPacedBytes, t);
        } else {
          c->wake.expires_at(rtp.nextDue());
          co_await c->wake.async_wait(useTuple);
          continue;
        }
      } else {
        c->wake.expires_at(Clock::time_point::max());
        co_await c->wake.async_wait(useTuple);
        continue;
      }

      if (!batch.empty()) {
        auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(batch), useTuple);
        if (ec) break;
      }
      account(t, play, answered);
      // Tested after the write, so the PLAY answer or the cut frame has gone out before the
      // connection closes.
      if (rtp.cut() || (play && opt.stream.closeAfterPlay)) break;
    }
    c->close();
  }

  asio::awaitable<void> reader(std::shared_ptr<Conn> c) {
    std::string pending;
    std::array<char, 16384> chunk{};
    const bool interleaved = c->dialect->takesInterleaved();
    while (!c->closed) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), useTuple);
      if (ec) break;
      pending.append(chunk.data(), n);
      for (;;) {
        // Repeated before each request, since frames may sit between two of them. While a frame is
        // incomplete the search must wait: its payload could contain the bytes that end a request.
        if (interleaved && !skipInterleaved(pending)) break;
        const std::size_t end = pending.find("\r\n\r\n");
        if (c->closed || end == std::string::npos) break;
        std::string request = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        handleRequest(*c, std::move(request));
      }
      // Applies to what remains after the complete requests are cut off, so several requests
      // arriving together do not add up to the limit.
      if (pending.size() > kMaxRequestBytes) {
        addError(fmt::format("connection {}: {} bytes without an empty line", c->id, pending.size()));
        break;
      }
    }
    c->close();
  }

  void accept(tcp::socket socket) {
    update([](CameraStats& s) {
      if (s.accepted.size() < kMaxRequests) s.accepted.push_back(Clock::now());
      ++s.connections;
      ++s.openConnections;
      s.maxOpenConnections = std::max(s.maxOpenConnections, s.openConnections);
    });
    // For a random start the cast keeps the low 16 bits: 70000 would become 4464.
    const auto firstSequence =
        static_cast<std::uint16_t>(opt.stream.firstSequence >= 0 ? opt.stream.firstSequence : seqs());
    const auto firstTimestamp = static_cast<std::uint32_t>(seqs());
    auto c =
        std::make_shared<Conn>(*this, std::move(socket), ++number,
                               opt.dialect == Dialect::kStandards ? detail::makeStandardsServer(opt, uris)
                                                                  : detail::makeOriginalScript(opt, uris),
                               detail::RtpSource(opt.stream, firstSequence, firstTimestamp,
                                                 static_cast<std::uint32_t>(seqs())));
    // Before the writer is spawned, so that its first round finds the stream running.
    if (opt.raw) c->rtp.start(Clock::now());
    std::erase_if(conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    conns.push_back(c);
    // Captures the id and not the connection, which would otherwise live as long as the handler. A
    // null exception means the coroutine ended normally.
    auto onError = [this, id = c->id](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        addError(fmt::format("connection {}: {}", id, x.what()));
      }
    };
    asio::co_spawn(peer.io(), reader(c), onError);
    asio::co_spawn(peer.io(), writer(c), onError);
    if (opt.standards.sessionTimeout > 0 && opt.dialect == Dialect::kStandards) {
      asio::co_spawn(peer.io(), idleWatch(c), onError);
    }
  }

  CameraOptions opt;
  detail::CameraUris uris;
  std::mt19937 seqs{std::random_device{}()};
  std::uint64_t number = 0;
  // Declared before the loop: connections left in a forcibly stopped loop still count down.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  CameraStats st;
  detail::LoopbackPeer peer;
  std::vector<std::weak_ptr<Conn>> conns;
};

FakeCamera::FakeCamera(CameraOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defaulted here because unique_ptr needs the complete Impl to destroy it; ~Impl() does the
// stopping.
FakeCamera::~FakeCamera() = default;

std::uint16_t FakeCamera::port() const { return impl_->peer.port(); }
std::string FakeCamera::biosUri() const { return impl_->uris.bios; }
std::string FakeCamera::fullUri() const { return impl_->uris.full; }

CameraStats FakeCamera::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->st;
}

bool FakeCamera::waitFor(const std::function<bool(const CameraStats&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->st); });
}

void FakeCamera::stop() { impl_->stop(); }

}  // namespace vrqnd::peers

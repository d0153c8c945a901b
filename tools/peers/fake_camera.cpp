#include "peers/fake_camera.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <random>

#include "peers/util.hpp"

namespace vrqnd::peers {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using detail::useTuple;

constexpr std::size_t kBatchBytes = 64 * 1024;
constexpr std::size_t kMaxRequests = 10000;
constexpr std::size_t kMaxErrors = 1000;
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// Bytes of due frames in one write at most when paced; after a stall the rest follow at once.
constexpr std::size_t kMaxPacedBytes = 1024 * 1024;
constexpr auto kSplitPause = std::chrono::milliseconds(30);
constexpr std::string_view kPublic = "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n";

std::string headerValue(std::string_view request, std::string_view name) {
  std::string key = fmt::format("\r\n{}: ", name);
  auto at = request.find(key);
  if (at == std::string_view::npos) return {};
  at += key.size();
  auto end = request.find("\r\n", at);
  return std::string(request.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

}  // namespace

struct FakeCamera::Impl {
  struct Answer {
    std::string text;
    bool handshake = false;  // split under splitAnswers
    bool play = false;       // counts as a handshake once written
    bool startStream = false;
  };

  struct Conn {
    Impl& impl;
    tcp::socket socket;
    asio::steady_timer wake;
    std::uint64_t id;
    std::string nonce;
    std::string auth;
    std::deque<Answer> out;
    bool closed = false;
    bool streaming = false;
    bool playSeen = false;
    bool tornDown = false;
    bool closeAfterWrite = false;
    std::uint64_t requestIndex = 0;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    std::uint64_t frames = 0;  // whole frames written or batched on this connection
    std::uint64_t rtp = 0;
    unsigned sinceRtcp = 0;
    Clock::time_point streamStart{};

    Conn(Impl& owner, tcp::socket s, std::uint64_t number)
        : impl(owner), socket(std::move(s)), wake(socket.get_executor()), id(number) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
      std::lock_guard<std::mutex> lock(impl.mutex);
      --impl.st.openConnections;
      impl.changed.notify_all();
    }
    void close() {
      if (closed) return;
      closed = true;
      asio::error_code ec;
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
      wake.cancel();
    }
    void notify() { wake.cancel(); }
  };

  // Counts one write's worth of frames so the stats lock is taken once per write.
  struct Tally {
    std::uint64_t frames = 0, rtcp = 0, bytes = 0, rtp = 0;
  };

  explicit Impl(CameraOptions o) : opt(std::move(o)) {
    opt.payloadSize = std::clamp(opt.payloadSize, detail::kMinPayload, detail::kMaxPayload);
    acceptor.emplace(detail::listenLoopback(loop.io(), opt.port));
    boundPort = acceptor->local_endpoint().port();
    bios = fmt::format("rtsp://{}:{}", opt.host, boundPort);
    full = bios + "/cam/realmonitor?channel=1&subtype=0";
    asio::co_spawn(loop.io(), acceptLoop(), [](std::exception_ptr) {});
    loop.start();
  }

  ~Impl() { stop(); }

  void stop() {
    loop.stop([this] {
      asio::error_code ec;
      if (acceptor) acceptor->close(ec);
      for (auto& weak : conns) {
        if (auto c = weak.lock()) c->close();
      }
      conns.clear();
    });
  }

  // --- stats -------------------------------------------------------------------------------

  void addError(std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (st.errors.size() < kMaxErrors) st.errors.push_back(std::move(text));
    changed.notify_all();
  }

  template <typename F>
  void update(F&& f) {
    std::lock_guard<std::mutex> lock(mutex);
    f(st);
    changed.notify_all();
  }

  // --- expected requests -------------------------------------------------------------------

  std::string authorization(const Conn& c, const std::string& uri) const {
    return fmt::format(
        "Authorization: Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\"\r\n",
        opt.user, opt.realm, c.nonce, uri, c.auth);
  }

  std::string expectedRequest(const Conn& c, std::uint64_t index, std::string_view method) const {
    constexpr std::string_view ua = "User-Agent: Corvik.VR-PX\r\n\r\n";
    if (method == "TEARDOWN" && index >= 3) {
      return fmt::format("TEARDOWN {} RTSP/1.0\r\nCSeq: {}\r\n{}Session: {}\r\n{}", full, index,
                         authorization(c, full), opt.sessionId, ua);
    }
    switch (index) {
      case 1:
        return fmt::format("OPTIONS {} RTSP/1.0\r\nCSeq: 1\r\n{}", bios, ua);
      case 3:
        return fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: 3\r\n{}", full, ua);
      case 4:
        return fmt::format("SETUP {}/trackID=0 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n{}",
                           full, ua);
      case 5:
        return fmt::format("PLAY {} RTSP/1.0\r\nCSeq: 5\r\nSession: {}\r\nRange: npt=0.000-\r\n{}", full,
                           opt.sessionId, ua);
      default:  // 2, and every keep-alive after PLAY
        return fmt::format("OPTIONS {} RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: {}\r\n{}{}", bios, index,
                           authorization(c, bios), ua);
    }
  }

  // --- answers -----------------------------------------------------------------------------

  std::string sdp() const {
    return "v=0\r\n"
           "o=- 0 0 IN IP4 127.0.0.1\r\n"
           "s=cam-sim\r\n"
           "c=IN IP4 127.0.0.1\r\n"
           "t=0 0\r\n"
           "m=video 0 RTP/AVP 96\r\n"
           "a=rtpmap:96 H264/90000\r\n"
           "a=control:trackID=0\r\n";
  }

  void handleRequest(Conn& c, std::string request) {
    std::uint64_t index = ++c.requestIndex;
    std::string method = request.substr(0, request.find(' '));
    std::string cseqText = headerValue(request, "CSeq");
    bool authorized = request.find("\r\nAuthorization: ") != std::string::npos;
    update([&](CameraStats& s) {
      if (s.requests.size() < kMaxRequests) s.requests.push_back(request);
    });

    if (c.tornDown) addError(fmt::format("connection {}: request after TEARDOWN: \"{}\"", c.id, detail::escape(request)));

    if (opt.strict) {
      std::string expected = expectedRequest(c, index, method);
      if (request != expected) {
        addError(fmt::format("connection {} request {}: expected \"{}\" got \"{}\"", c.id, index,
                             detail::escape(expected), detail::escape(request)));
        c.close();
        return;
      }
    }
    if (cseqText.empty()) {
      addError(fmt::format("connection {} request {} has no CSeq: \"{}\"", c.id, index, detail::escape(request)));
      cseqText = std::to_string(index);
    }

    if (method == "OPTIONS" && authorized && c.playSeen) update([](CameraStats& s) { ++s.keepAlives; });
    if (method == "TEARDOWN") {
      c.tornDown = true;
      c.streaming = false;
      update([](CameraStats& s) { ++s.teardowns; });
    }
    if (opt.silentHandshake) return;

    Answer a;
    if (method == "OPTIONS" && !authorized) {
      a.handshake = true;
      a.text = !opt.challengeOverride.empty()
                   ? opt.challengeOverride
                   : fmt::format("RTSP/1.0 401 Unauthorized\r\nCSeq: {}\r\nWWW-Authenticate: Digest realm=\"{}\",nonce=\"{}\"\r\n\r\n",
                                 cseqText, opt.realm, c.nonce);
    } else if (method == "OPTIONS") {
      a.handshake = !c.playSeen;
      a.text = fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\n{}\r\n", cseqText, kPublic);
    } else if (method == "DESCRIBE") {
      a.handshake = true;
      std::string body = sdp();
      a.text = fmt::format(
          "RTSP/1.0 200 OK\r\nCSeq: {}\r\nContent-Base: {}/\r\nContent-Type: application/sdp\r\nContent-Length: {}\r\n\r\n{}",
          cseqText, full, body.size(), body);
    } else if (method == "SETUP") {
      a.handshake = true;
      a.text = !opt.setupAnswerOverride.empty()
                   ? opt.setupAnswerOverride
                   : fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nSession: {}{}\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n",
                                 cseqText, opt.sessionId, opt.sessionSuffix);
    } else if (method == "PLAY") {
      a.handshake = true;
      a.play = true;
      c.playSeen = true;
      a.text = !opt.playAnswerOverride.empty()
                   ? opt.playAnswerOverride
                   : fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nSession: {}\r\nRange: npt=0.000-\r\n\r\n", cseqText,
                                 opt.sessionId);
      a.startStream = a.text.starts_with("RTSP/1.0 200");
    } else if (method == "TEARDOWN") {
      a.text = fmt::format("RTSP/1.0 200 OK\r\nCSeq: {}\r\nSession: {}\r\n\r\n", cseqText, opt.sessionId);
    } else {
      if (!opt.strict) addError(fmt::format("connection {}: unknown method in \"{}\"", c.id, detail::escape(request)));
      a.text = fmt::format("RTSP/1.0 501 Not Implemented\r\nCSeq: {}\r\n\r\n", cseqText);
    }
    c.out.push_back(std::move(a));
    c.notify();
  }

  // --- frames ------------------------------------------------------------------------------

  void appendRtp(Conn& c, std::string& out, std::uint64_t sentNs) {
    const std::size_t size = opt.payloadSize;
    const std::size_t at = out.size();
    out.resize(at + 4 + size);
    auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
    p[0] = '$';
    p[1] = 0;
    p[2] = static_cast<unsigned char>(size >> 8);
    p[3] = static_cast<unsigned char>(size);
    unsigned char* r = p + 4;
    r[0] = 0x80;
    r[1] = 0x60;
    r[2] = static_cast<unsigned char>(c.seq >> 8);
    r[3] = static_cast<unsigned char>(c.seq);
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<unsigned char>(c.timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) r[8 + i] = static_cast<unsigned char>(detail::kSsrc >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) r[12 + i] = static_cast<unsigned char>(sentNs >> (56 - 8 * i));
    std::memcpy(r + 20, detail::filler() + ((c.seq + 20u) & 0xffu), size - 20);
    ++c.seq;
    c.timestamp += 3000;
  }

  static void appendRtcp(std::string& out) {
    // The shape of an empty receiver report from our SSRC.
    static constexpr unsigned char frame[] = {'$', 1, 0, 8, 0x80, 0xc9, 0x00, 0x01, 0x56, 0x52, 0x51, 0x44};
    out.append(reinterpret_cast<const char*>(frame), sizeof frame);
  }

  void appendGarbage(std::string& out) const {
    // Counting bytes, skipping '$' so the bridge has to resynchronise on the next frame.
    for (std::size_t i = 0, v = 0; i < opt.garbageBytes; ++i, ++v) {
      if ((v & 0xff) == '$') ++v;
      out.push_back(static_cast<char>(v & 0xff));
    }
  }

  bool mayStream(const Conn& c) const {
    return c.streaming && !c.closeAfterWrite && !(opt.framesPerSession && c.frames >= opt.framesPerSession);
  }

  // Appends up to `maxRtp` RTP frames (with their RTCP and garbage) until `out` reaches
  // `byteGoal`, the session's frame limit or the mid-frame close point.
  void appendFrames(Conn& c, std::string& out, std::uint64_t maxRtp, std::size_t byteGoal, Tally& t) {
    const std::uint64_t now = detail::steadyNs();
    auto afterFrame = [&](std::size_t bytes) {
      ++c.frames;
      ++t.frames;
      t.bytes += bytes;
      if (opt.garbageEvery && opt.garbageBytes && c.frames % opt.garbageEvery == 0) appendGarbage(out);
      if (opt.injectEvery && c.frames % opt.injectEvery == 0) out.append(opt.injectBytes);
    };
    std::uint64_t rtpDone = 0;
    while (rtpDone < maxRtp && out.size() < byteGoal && mayStream(c)) {
      if (opt.closeMidFrameAfter && c.frames >= opt.closeMidFrameAfter) {
        std::string frame;
        appendRtp(c, frame, now);
        out.append(frame, 0, frame.size() / 2);
        c.closeAfterWrite = true;
        break;
      }
      appendRtp(c, out, now);
      ++rtpDone;
      ++c.rtp;
      ++t.rtp;
      afterFrame(4 + opt.payloadSize);
      if (opt.rtcpEvery && ++c.sinceRtcp >= opt.rtcpEvery) {
        c.sinceRtcp = 0;
        if (mayStream(c) && !(opt.closeMidFrameAfter && c.frames >= opt.closeMidFrameAfter)) {
          appendRtcp(out);
          ++t.rtcp;
          afterFrame(12);
        }
      }
    }
  }

  void account(const Tally& t, bool play) {
    if (!t.frames && !play) return;
    update([&](CameraStats& s) {
      s.framesSent += t.frames;
      s.rtcpSent += t.rtcp;
      s.bytesSent += t.bytes;
      if (play) ++s.handshakes;
    });
  }

  // --- connection tasks --------------------------------------------------------------------

  asio::awaitable<void> writer(std::shared_ptr<Conn> c) {
    std::string batch;
    batch.reserve(kBatchBytes + 4 + detail::kMaxPayload + opt.garbageBytes + opt.injectBytes.size() + 64);
    asio::steady_timer pause(c->socket.get_executor());
    const bool fast = opt.framesPerSecond <= 0;

    while (!c->closed) {
      Tally t;
      batch.clear();
      bool play = false;
      if (!c->out.empty()) {
        Answer a = std::move(c->out.front());
        c->out.pop_front();
        play = a.play;
        std::size_t from = 0;
        if (opt.splitAnswers && a.handshake && a.text.size() > 1) {
          from = a.text.size() / 2;
          auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(a.text.data(), from), useTuple);
          if (ec) break;
          pause.expires_after(kSplitPause);
          co_await pause.async_wait(useTuple);
          if (c->closed) break;
        }
        batch.append(a.text, from);
        if (a.startStream && !c->tornDown) {
          c->streaming = true;
          c->streamStart = Clock::now();
          if (opt.framesWithPlayAnswer) appendFrames(*c, batch, fast ? UINT64_MAX : 1, kBatchBytes, t);
        }
      } else if (mayStream(*c)) {
        if (fast) {
          appendFrames(*c, batch, UINT64_MAX, kBatchBytes, t);
        } else {
          // Frame k (from 0) is due at streamStart + k / fps.
          auto elapsed = std::chrono::duration<double>(Clock::now() - c->streamStart).count();
          auto due = static_cast<std::uint64_t>(std::floor(elapsed * opt.framesPerSecond)) + 1;
          if (due <= c->rtp) {
            auto next = c->streamStart + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(c->rtp / opt.framesPerSecond));
            c->wake.expires_at(next);
            co_await c->wake.async_wait(useTuple);
            continue;
          }
          appendFrames(*c, batch, due - c->rtp, kMaxPacedBytes, t);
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
      account(t, play);
      if (c->closeAfterWrite) break;
    }
    c->close();
  }

  asio::awaitable<void> reader(std::shared_ptr<Conn> c) {
    std::string pending;
    std::array<char, 16384> chunk{};
    while (!c->closed) {
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), useTuple);
      if (ec) break;
      pending.append(chunk.data(), n);
      std::size_t end;
      while (!c->closed && (end = pending.find("\r\n\r\n")) != std::string::npos) {
        std::string request = pending.substr(0, end + 4);
        pending.erase(0, end + 4);
        handleRequest(*c, std::move(request));
      }
      if (pending.size() > kMaxRequestBytes) {
        addError(fmt::format("connection {}: {} bytes without an empty line", c->id, pending.size()));
        break;
      }
    }
    c->close();
  }

  asio::awaitable<void> acceptLoop() {
    std::mt19937 seqs{std::random_device{}()};
    std::uint64_t number = 0;
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(useTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;
      }
      asio::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      detail::closeOnExec(socket.native_handle());
      update([](CameraStats& s) {
        ++s.connections;
        ++s.openConnections;
        s.maxOpenConnections = std::max(s.maxOpenConnections, s.openConnections);
      });
      auto c = std::make_shared<Conn>(*this, std::move(socket), ++number);
      c->nonce = opt.nonce.empty() ? detail::randomHex(16) : opt.nonce;
      c->auth = detail::md5Hex(fmt::format("{}:{}:{}", detail::md5Hex(fmt::format("{}:{}:{}", opt.user, opt.realm, opt.password)),
                                           c->nonce, detail::md5Hex("OPTIONS:" + bios)));
      c->seq = static_cast<std::uint16_t>(opt.firstSequence >= 0 ? opt.firstSequence : seqs());
      c->timestamp = static_cast<std::uint32_t>(seqs());
      if (opt.raw) {
        c->streaming = true;
        c->streamStart = Clock::now();
      }
      std::erase_if(conns, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
      conns.push_back(c);
      auto onError = [this, id = c->id](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          addError(fmt::format("connection {}: {}", id, x.what()));
        }
      };
      asio::co_spawn(loop.io(), reader(c), onError);
      asio::co_spawn(loop.io(), writer(c), onError);
    }
  }

  CameraOptions opt;
  std::string bios, full;
  std::uint16_t boundPort = 0;
  // Declared before the loop: connections left in a forcibly stopped loop still count down.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  CameraStats st;
  detail::IoThread loop;
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::weak_ptr<Conn>> conns;
};

FakeCamera::FakeCamera(CameraOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeCamera::~FakeCamera() = default;

std::uint16_t FakeCamera::port() const { return impl_->boundPort; }
std::string FakeCamera::biosUri() const { return impl_->bios; }
std::string FakeCamera::fullUri() const { return impl_->full; }

CameraStats FakeCamera::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->st;
}

bool FakeCamera::waitFor(const std::function<bool(const CameraStats&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->st); });
}

void FakeCamera::stop() { impl_->stop(); }

}  // namespace vrqnd::peers

#include "peers/fake_camera.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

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
    // Standards mode.
    std::string opaque;
    std::set<std::string> oldNonces;              // replaced after a stale answer
    std::map<std::string, std::uint64_t> lastNc;  // highest nc seen per nonce
    std::int64_t lastCseq = 0;
    bool sessionUp = false;  // SETUP done, no TEARDOWN yet
    std::uint64_t keepAlivesSeen = 0;
    Clock::time_point lastRequest = Clock::now();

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

    if (opt.standards) {
      standardsRequest(c, request);
      return;
    }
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

  // --- standards mode ----------------------------------------------------------------------

  struct Request {
    std::string method, uri, version;
    std::string text;
  };

  static char lowerChar(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

  static bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lowerChar(x) == lowerChar(y); });
  }

  static std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  // The first header of that name, any case; nothing if absent.
  static std::optional<std::string> findHeader(std::string_view request, std::string_view name) {
    std::size_t pos = request.find("\r\n");
    while (pos != std::string_view::npos) {
      pos += 2;
      const auto eol = request.find("\r\n", pos);
      if (eol == std::string_view::npos || eol == pos) break;
      const std::string_view line = request.substr(pos, eol - pos);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos && sameIgnoringCase(trimmed(line.substr(0, colon)), name)) {
        return std::string(trimmed(line.substr(colon + 1)));
      }
      pos = eol;
    }
    return std::nullopt;
  }

  // name=value pairs of a Digest credentials list, names in lower case, values unquoted.
  static std::optional<std::map<std::string, std::string>> digestParams(std::string_view v) {
    std::map<std::string, std::string> out;
    std::size_t i = 0;
    while (i < v.size()) {
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
      if (i == v.size()) break;
      const std::size_t start = i;
      while (i < v.size() && v[i] != '=' && v[i] != ',' && v[i] != ' ') ++i;
      std::string name(v.substr(start, i - start));
      std::transform(name.begin(), name.end(), name.begin(), lowerChar);
      while (i < v.size() && v[i] == ' ') ++i;
      if (i == v.size() || v[i] != '=' || name.empty()) return std::nullopt;
      ++i;
      while (i < v.size() && v[i] == ' ') ++i;
      std::string value;
      if (i < v.size() && v[i] == '"') {
        for (++i;; ++i) {
          if (i == v.size()) return std::nullopt;
          if (v[i] == '"') break;
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          value.push_back(v[i]);
        }
        ++i;
      } else {
        while (i < v.size() && v[i] != ',' && v[i] != ' ') value.push_back(v[i++]);
      }
      if (out.count(name)) return std::nullopt;
      out.emplace(std::move(name), std::move(value));
    }
    return out;
  }

  std::string hashHex(std::string_view text) const {
    return opt.digestAlgorithm.starts_with("SHA-256") ? detail::sha256Hex(text) : detail::md5Hex(text);
  }

  std::string challengeLines(const Conn& c, bool stale) const {
    const std::string basic = fmt::format("WWW-Authenticate: Basic realm=\"{}\"\r\n", opt.realm);
    if (opt.basicOnly) return basic;
    std::string digest =
        fmt::format("WWW-Authenticate: Digest realm=\"{}\", nonce=\"{}\"", opt.realm, c.nonce);
    if (!opt.digestAlgorithm.empty()) digest += ", algorithm=" + opt.digestAlgorithm;
    if (opt.qop) digest += ", qop=\"auth\"";
    digest += fmt::format(", opaque=\"{}\"", c.opaque);
    if (stale) digest += ", stale=true";
    digest += "\r\n";
    return opt.basicToo ? basic + digest : digest;
  }

  enum class Auth { kMissing, kValid, kInvalid };

  // Checks the request's Authorization against its own method and URI; records why it is wrong.
  Auth checkAuthorization(Conn& c, const Request& r) {
    const auto header = findHeader(r.text, "Authorization");
    if (!header) return Auth::kMissing;
    auto invalid = [&](std::string_view why) {
      addError(fmt::format("connection {}: {} {}: {}: \"{}\"", c.id, r.method, r.uri, why,
                           detail::escape(*header)));
      return Auth::kInvalid;
    };
    const std::string_view value = *header;
    const auto space = value.find(' ');
    const std::string_view scheme = value.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
    if (sameIgnoringCase(scheme, "Basic")) {
      if (!opt.basicOnly) return invalid("Basic although Digest was offered");
      if (trimmed(rest) != detail::base64(opt.user + ":" + opt.password))
        return invalid("wrong Basic credentials");
      return Auth::kValid;
    }
    if (!sameIgnoringCase(scheme, "Digest") || opt.basicOnly) return invalid("scheme not offered");
    const auto p = digestParams(rest);
    if (!p) return invalid("malformed Digest credentials");
    auto get = [&](const char* name) -> std::optional<std::string> {
      auto it = p->find(name);
      return it == p->end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    const auto username = get("username"), realm = get("realm"), nonce = get("nonce"), uri = get("uri"),
               response = get("response"), algorithm = get("algorithm"), qop = get("qop"), nc = get("nc"),
               cnonce = get("cnonce"), opaque = get("opaque");
    if (!username || !realm || !nonce || !uri || !response) return invalid("a required parameter is missing");
    if (*username != opt.user) return invalid("wrong username");
    if (*realm != opt.realm) return invalid("wrong realm");
    if (*uri != r.uri) return invalid("uri is not the request's");
    if (*nonce != c.nonce)
      return invalid(c.oldNonces.count(*nonce) ? "a nonce replaced after stale" : "unknown nonce");
    if (opaque != std::optional<std::string>(c.opaque)) return invalid("opaque not echoed");
    // Left out, the algorithm is MD5.
    if (!sameIgnoringCase(algorithm.value_or("MD5"),
                          opt.digestAlgorithm.empty() ? "MD5" : opt.digestAlgorithm)) {
      return invalid("algorithm differs from the challenge");
    }
    const bool sess = opt.digestAlgorithm.ends_with("-sess");
    if (opt.qop && qop != std::optional<std::string>("auth")) return invalid("qop is not auth");
    if ((opt.qop || sess) && (!cnonce || cnonce->empty())) return invalid("cnonce missing");
    std::string expected;
    std::string ha1 = hashHex(fmt::format("{}:{}:{}", opt.user, opt.realm, opt.password));
    if (sess) ha1 = hashHex(fmt::format("{}:{}:{}", ha1, c.nonce, *cnonce));
    const std::string ha2 = hashHex(fmt::format("{}:{}", r.method, r.uri));
    if (opt.qop) {
      if (!nc || nc->size() != 8 || nc->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return invalid("nc is not 8 hex digits");
      }
      if (std::stoull(*nc, nullptr, 16) <= c.lastNc[c.nonce]) {
        return invalid(fmt::format("nc not above {}", c.lastNc[c.nonce]));
      }
      expected = hashHex(fmt::format("{}:{}:{}:{}:auth:{}", ha1, c.nonce, *nc, *cnonce, ha2));
    } else {
      if (qop || nc) return invalid("qop or nc without qop offered");
      expected = hashHex(fmt::format("{}:{}:{}", ha1, c.nonce, ha2));
    }
    if (*response != expected) return invalid("wrong response");
    if (nc) c.lastNc[c.nonce] = std::stoull(*nc, nullptr, 16);
    return Auth::kValid;
  }

  std::string answerHead(std::string_view status, const std::string& cseq) const {
    return fmt::format("RTSP/1.0 {}\r\nCSeq: {}\r\nServer: cam-sim\r\n", status, cseq);
  }

  void push(Conn& c, std::string text, bool handshake) {
    Answer a;
    a.text = std::move(text);
    a.handshake = handshake && !c.playSeen;
    c.out.push_back(std::move(a));
    c.notify();
  }

  std::string standardsSdp() const {
    return fmt::format(
        "v=0\r\n"
        "o=- 0 1 IN IP4 127.0.0.1\r\n"
        "s=cam-sim\r\n"
        "t=0 0\r\n"
        "a=control:*\r\n"
        "m=video 0 RTP/AVP 96\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=control:{}\r\n",
        opt.trackControl);
  }

  std::string sessionHeader() const {
    return "Session: " + opt.sessionId +
           (opt.sessionTimeout > 0 ? fmt::format(";timeout={}", opt.sessionTimeout) : opt.sessionSuffix) +
           "\r\n";
  }

  void standardsRequest(Conn& c, const std::string& text) {
    Request r;
    r.text = text;
    {
      const std::string_view line = std::string_view(text).substr(0, text.find("\r\n"));
      const auto a = line.find(' '), b = line.rfind(' ');
      if (a == std::string_view::npos || a == b) {
        addError(fmt::format("connection {}: bad request line \"{}\"", c.id, detail::escape(line)));
        c.close();
        return;
      }
      r.method = std::string(line.substr(0, a));
      r.uri = std::string(line.substr(a + 1, b - a - 1));
      r.version = std::string(line.substr(b + 1));
    }
    auto problem = [&](std::string_view why) {
      addError(fmt::format("connection {}: {} {}: {}", c.id, r.method, r.uri, why));
    };
    if (r.version != "RTSP/1.0") problem("not RTSP/1.0");
    const auto cseqHeader = findHeader(text, "CSeq");
    std::string cseq = cseqHeader.value_or("0");
    std::int64_t number = -1;
    if (auto [p, ec] = std::from_chars(cseq.data(), cseq.data() + cseq.size(), number);
        ec != std::errc() || p != cseq.data() + cseq.size() || number <= c.lastCseq) {
      problem(fmt::format("CSeq \"{}\" does not follow {}", detail::escape(cseq), c.lastCseq));
    } else {
      c.lastCseq = number;
    }

    const bool aggregate = r.uri == full || r.uri == full + "/";
    const bool keepAlive = r.method == "GET_PARAMETER" || (r.method == "OPTIONS" && c.sessionUp);
    const auto session = findHeader(text, "Session");
    const bool sessionMatches =
        session && c.sessionUp && session->substr(0, session->find(';')) == opt.sessionId;

    // Where the request belongs, before anything else: a wrong URL is the bridge's mistake either way.
    std::string_view refusal;
    if (r.method == "DESCRIBE" && r.uri != full) refusal = "404 Not Found";
    if (r.method == "SETUP" && r.uri != full + "/" + opt.trackControl) refusal = "404 Not Found";
    if ((r.method == "PLAY" || r.method == "TEARDOWN") && !aggregate) refusal = "404 Not Found";
    if (r.method != "OPTIONS" && r.method != "DESCRIBE" && r.method != "SETUP" && r.method != "PLAY" &&
        r.method != "TEARDOWN" && r.method != "GET_PARAMETER") {
      refusal = "501 Not Implemented";
    }
    if (!refusal.empty()) {
      problem(fmt::format("answered {}", refusal));
      push(c, answerHead(refusal, cseq) + "\r\n", true);
      return;
    }

    const bool needsAuth = r.method != "OPTIONS" || c.sessionUp;
    const Auth auth = checkAuthorization(c, r);
    if (auth == Auth::kInvalid || (auth == Auth::kMissing && needsAuth)) {
      update([](CameraStats& s) { ++s.challenges; });
      push(c, answerHead("401 Unauthorized", cseq) + challengeLines(c, false) + "\r\n", true);
      return;
    }
    if (keepAlive && c.playSeen && auth == Auth::kValid) {
      ++c.keepAlivesSeen;
      if (opt.staleOnKeepAlive && c.keepAlivesSeen == opt.staleOnKeepAlive) {
        c.oldNonces.insert(c.nonce);
        c.nonce = detail::randomHex(16);
        update([](CameraStats& s) { ++s.challenges; });
        push(c, answerHead("401 Unauthorized", cseq) + challengeLines(c, true) + "\r\n", false);
        return;
      }
    }
    if ((r.method == "PLAY" || r.method == "TEARDOWN" || r.method == "GET_PARAMETER" ||
         (r.method == "OPTIONS" && session)) &&
        !sessionMatches) {
      problem(fmt::format("session \"{}\" is not ours", detail::escape(session.value_or(""))));
      push(c, answerHead("454 Session Not Found", cseq) + "\r\n", true);
      return;
    }
    c.lastRequest = Clock::now();

    if (r.method == "OPTIONS" || r.method == "GET_PARAMETER") {
      if (c.playSeen) update([](CameraStats& s) { ++s.keepAlives; });
      push(c,
           answerHead("200 OK", cseq) + (session ? sessionHeader() : std::string()) +
               (r.method == "OPTIONS" ? std::string(kPublic) : std::string()) + "\r\n",
           true);
    } else if (r.method == "DESCRIBE") {
      const std::string body = standardsSdp();
      push(c,
           answerHead("200 OK", cseq) +
               fmt::format(
                   "Content-Type: application/sdp\r\nContent-Base: {}/\r\nContent-Length: {}\r\n\r\n{}", full,
                   body.size(), body),
           true);
    } else if (r.method == "SETUP") {
      const auto transport = findHeader(text, "Transport").value_or("");
      if (transport.find("RTP/AVP/TCP") == std::string::npos ||
          transport.find("interleaved=0-1") == std::string::npos) {
        problem(fmt::format("transport \"{}\" is not interleaved 0-1", detail::escape(transport)));
        push(c, answerHead("461 Unsupported Transport", cseq) + "\r\n", true);
        return;
      }
      if (c.sessionUp) problem("a second SETUP");
      c.sessionUp = true;
      push(c,
           answerHead("200 OK", cseq) +
               fmt::format(
                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc={:08X};mode=\"PLAY\"\r\n{}\r\n",
                   detail::kSsrc, sessionHeader()),
           true);
    } else if (r.method == "PLAY") {
      Answer a;
      a.handshake = true;
      a.play = true;
      a.startStream = true;
      c.playSeen = true;
      a.text = answerHead("200 OK", cseq) +
               fmt::format("Range: npt=now-\r\nRTP-Info: url={}/{};seq={};rtptime={}\r\n{}\r\n", full,
                           opt.trackControl, c.seq, c.timestamp, sessionHeader());
      c.out.push_back(std::move(a));
      c.notify();
    } else if (r.method == "TEARDOWN") {
      c.tornDown = true;
      c.streaming = false;
      c.sessionUp = false;
      update([](CameraStats& s) { ++s.teardowns; });
      push(c, answerHead("200 OK", cseq) + sessionHeader() + "\r\n", false);
    }
  }

  // Drops whole interleaved frames (a client's RTCP) at the front; false while one is incomplete.
  static bool skipInterleaved(std::string& pending) {
    while (!pending.empty() && pending[0] == '$') {
      if (pending.size() < 4) return false;
      const std::size_t frame = 4 + (static_cast<std::size_t>(static_cast<unsigned char>(pending[2])) << 8 |
                                     static_cast<unsigned char>(pending[3]));
      if (pending.size() < frame) return false;
      pending.erase(0, frame);
    }
    return true;
  }

  // Closes a connection whose session has seen no request for sessionTimeout seconds.
  asio::awaitable<void> idleWatch(std::shared_ptr<Conn> c) {
    asio::steady_timer tick(c->socket.get_executor());
    const auto limit = std::chrono::seconds(opt.sessionTimeout);
    while (!c->closed) {
      tick.expires_after(std::chrono::milliseconds(100));
      co_await tick.async_wait(useTuple);
      if (c->closed || !c->sessionUp) continue;
      if (Clock::now() - c->lastRequest > limit) {
        addError(
            fmt::format("connection {}: no request for {} s; session closed", c->id, opt.sessionTimeout));
        update([](CameraStats& s) { ++s.idleClosed; });
        c->close();
      }
    }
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
      for (;;) {
        if (opt.standards && !skipInterleaved(pending)) break;
        const std::size_t end = pending.find("\r\n\r\n");
        if (c->closed || end == std::string::npos) break;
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
      if (opt.standards) c->opaque = opt.opaque.empty() ? detail::randomHex(16) : opt.opaque;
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
      if (opt.standards && opt.sessionTimeout > 0) asio::co_spawn(loop.io(), idleWatch(c), onError);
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

/*
 * Accepts one client at a time and cuts what it sends into ==EVENT:name==data==END== messages, or
 * into bare interleaved frames in raw mode. Image data is checked as RTP for gaps, reordering,
 * corruption and delay, and the results gather in stats that tests read or wait on. A reader and a
 * writer coroutine serve each client on the peer's loop; public calls that touch the connection go
 * there through runSync. The mutex guards the stats and the sequence state, so it must not be held
 * while waiting for the loop, whose parser takes it too.
 */
#include "peers/fake_server.hpp"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "peers/util.hpp"

namespace vrqnd::peers {

namespace {

using asio::ip::tcp;
using detail::useTuple;

constexpr std::string_view kHead = "==EVENT:";
constexpr std::string_view kEnd = "==END==";
constexpr std::size_t kMaxName = 4096;
constexpr std::size_t kMaxKept = 100000;
constexpr std::size_t kMaxDelays = 200000;
constexpr std::size_t kBufferBytes = 2 * 1024 * 1024;
constexpr std::size_t kMinRead = 1024 * 1024;
constexpr auto kConnectWait = std::chrono::seconds(5);

// Searches by length because the data may hold zero bytes; null when `needle` is absent.
const char* find(const char* from, std::size_t length, std::string_view needle) {
  return static_cast<const char*>(memmem(from, length, needle.data(), needle.size()));
}

}  // namespace

struct FakeServer::Impl {
  struct Client {
    tcp::socket socket;
    asio::steady_timer wake;    // the writer waits here for queued bytes
    asio::steady_timer resume;  // the reader waits here while reading is off
    std::deque<std::string> out;
    bool closed = false;

    // Incremental parser state: unparsed bytes are buf[begin, end). Inside a message the
    // search for its end resumes at `scan`, so no byte is looked at twice.
    std::vector<char> buf = std::vector<char>(kBufferBytes);
    std::size_t begin = 0, end = 0;
    bool inData = false;
    // Offsets and not pointers, so they survive a resize of `buf`; makeRoom() shifts them when the
    // bytes move. They are meaningful only while `inData` is set.
    std::size_t nameBegin = 0, nameEnd = 0, dataBegin = 0, scan = 0;

    explicit Client(tcp::socket s)
        : socket(std::move(s)), wake(socket.get_executor()), resume(socket.get_executor()) {}
  };

  explicit Impl(ServerOptions o) : opt(o), peer(opt.host, opt.port) {
    peer.serve([this](tcp::socket s) { accept(std::move(s)); });
  }

  ~Impl() { stop(); }

  void stop() {
    peer.stop([this] {
      if (current) closeClient(current);
      reading = true;
    });
  }

  void closeClient(const std::shared_ptr<Client>& c, bool reset = false) {
    if (c->closed) return;
    c->closed = true;
    asio::error_code ec;
    // A zero linger time makes the close a reset, as a crashed or firewalled peer's.
    if (reset) c->socket.set_option(asio::socket_base::linger(true, 0), ec);
    // A shutdown would announce an orderly end first, so a reset goes without it.
    if (!reset) c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    c->wake.cancel();
    c->resume.cancel();
    std::lock_guard<std::mutex> lock(mutex);
    // When accept() replaces a client, the old one is still `current` here, so `connected` drops
    // before the newcomer sets it. The old coroutines finish later, return at the top and leave
    // the newcomer's state alone.
    if (c == current) st.connected = false;
    st.disconnected = true;
    changed.notify_all();
  }

  // Takes the mutex, so the caller must not hold it. The next packet becomes the new baseline
  // without counting as a new source, because haveSsrc stays.
  void restartSequence() {
    std::lock_guard<std::mutex> lock(mutex);
    haveSeq = false;
  }

  // --- incoming ----------------------------------------------------------------------------

  void onImage(std::string_view data, std::uint64_t now) {
    ++st.images;
    st.imageBytes += data.size();
    if (opt.keepImages && st.imageData.size() < kMaxKept) st.imageData.emplace_back(data);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (data.size() < 4 || p[0] != '$' || detail::be16(p + 2) + 4u != data.size()) {
      ++st.corrupt;
      return;
    }
    if (p[1] == static_cast<unsigned char>(opt.rtpChannel + 1)) {
      ++st.rtcpFrames;
      return;
    }
    if (p[1] != opt.rtpChannel) return;
    ++st.rtpFrames;
    const unsigned char* r = p + 4;
    const std::size_t size = data.size() - 4;
    // The fixed RTP header takes 12 bytes and has version 2 in its top two bits, hence 0x80 under
    // the mask.
    if (size < 12 || (r[0] & 0xc0) != 0x80) {
      ++st.corrupt;
      return;
    }
    const std::uint16_t seq = detail::be16(r + 2);
    // The marker ends a video picture.
    const bool marker = (r[1] & 0x80) != 0;
    st.pictures += marker;
    // From byte 20 on the packet must match a pattern that shifts with the sequence number: for
    // 300, (300 + 20) & 0xff = 64, so the comparison starts 64 bytes into filler(). A mismatch is
    // counted, yet the packet still takes part in the sequence check.
    if (size >= detail::kMinPayload) {
      if (std::memcmp(r + 20, detail::filler() + ((seq + 20u) & 0xffu), size - 20) != 0) ++st.corrupt;
      // Below, `sent <= now` has to be tested first, or the unsigned difference would wrap.
      const std::uint64_t sent = detail::be64(r + 12);
      // Anything else is not our camera's clock (or not our camera).
      if (sent <= now && now - sent < 3600ull * 1000000000ull) {
        // Once full, the vector serves as a ring: sample 200001 overwrites index 0. From then on
        // its order no longer follows time.
        if (st.delaysNs.size() < kMaxDelays) {
          st.delaysNs.push_back(now - sent);
        } else {
          st.delaysNs[delayNext] = now - sent;
          delayNext = (delayNext + 1) % kMaxDelays;
        }
        if (marker) {
          if (st.pictureDelaysNs.size() < kMaxDelays) {
            st.pictureDelaysNs.push_back(now - sent);
          } else {
            st.pictureDelaysNs[pictureDelayNext] = now - sent;
            pictureDelayNext = (pictureDelayNext + 1) % kMaxDelays;
          }
        }
      }
    }
    if (opt.keepImages && st.rtpSeqs.size() < kMaxKept) st.rtpSeqs.push_back(seq);
    const std::uint32_t ssrc = detail::be32(r + 8);
    // Another SSRC brings unrelated numbering, so its first packet must not be compared with the
    // last one.
    if (!haveSsrc || ssrc != lastSsrc) {
      haveSsrc = true;
      lastSsrc = ssrc;
      haveSeq = false;
      ++st.sources;
      if (st.sourceStarts.size() < kMaxKept) st.sourceStarts.push_back(detail::wallNs());
    }
    if (!haveSeq) {
      haveSeq = true;
      lastSeq = seq;
      return;
    }
    // The 16-bit difference survives the wrap: 65535 to 0 gives 1, in order. From 10 to 13 gives
    // 3, one gap however many packets are lost in it. From 10 to 9 gives 65535, a reorder that
    // leaves lastSeq alone; a duplicate gives 0 and counts as one too.
    const auto ahead = static_cast<std::uint16_t>(seq - lastSeq);
    if (ahead != 0 && ahead < 0x8000) {
      if (ahead != 1) ++st.gaps;
      lastSeq = seq;
    } else {
      ++st.reorders;
    }
  }

  void onEvent(std::string_view name, std::string_view data, std::uint64_t now) {
    if (name == "image") {
      // The callback runs on the loop with the mutex held, so it must not call stats() or
      // waitFor() on this server.
      if (opt.onImage) opt.onImage(data);
      onImage(data, now);
      return;
    }
    if (name == "pin") ++st.pins;
    if (name == "camera-id") ++st.cameraIds;
    if (st.events.size() < kMaxKept) st.events.push_back({std::string(name), std::string(data)});
  }

  void parseRaw(Client& c, std::uint64_t now) {
    const auto* b = reinterpret_cast<const unsigned char*>(c.buf.data());
    // There are no markers to resynchronize on here: the length field alone says where the next
    // frame starts. An incomplete frame waits for the next read.
    while (c.end - c.begin >= 4) {
      const std::size_t size = 4u + detail::be16(b + c.begin + 2);
      if (c.end - c.begin < size) break;
      onImage(std::string_view(c.buf.data() + c.begin, size), now);
      c.begin += size;
    }
  }

  void parse(Client& c) {
    // One arrival time serves all messages completed by this read.
    const std::uint64_t now = detail::steadyNs();
    const char* b = c.buf.data();
    std::lock_guard<std::mutex> lock(mutex);
    if (opt.raw) {
      parseRaw(c, now);
      changed.notify_all();
      return;
    }
    for (;;) {
      if (!c.inData) {
        const std::size_t avail = c.end - c.begin;
        if (avail < kHead.size()) break;
        // Skips to the next head. If there is none, the last 7 bytes stay, as they may begin a
        // head cut by the read: of 20 bytes 13 are stray.
        if (std::memcmp(b + c.begin, kHead.data(), kHead.size()) != 0) {
          const char* at = find(b + c.begin + 1, avail - 1, kHead);
          const std::size_t skip = at ? static_cast<std::size_t>(at - (b + c.begin)) : avail - (kHead.size() - 1);
          st.strayBytes += skip;
          c.begin += skip;
          continue;
        }
        const char* eq = find(b + c.begin + kHead.size(), avail - kHead.size(), "==");
        // The rest of the name may still be on its way. Past kMaxName the head is taken for noise
        // and dropped, and the search for a real one goes on behind it.
        if (!eq) {
          if (avail > kHead.size() + kMaxName) {
            st.strayBytes += kHead.size();
            c.begin += kHead.size();
            continue;
          }
          break;
        }
        c.nameBegin = c.begin + kHead.size();
        c.nameEnd = static_cast<std::size_t>(eq - b);
        c.dataBegin = c.scan = c.nameEnd + 2;
        c.inData = true;
      }
      // Jumps to the end by the frame's own length, so a payload that contains the end marker is
      // not cut short. With length 1400 the marker is expected 1404 bytes after dataBegin. If it
      // is not there, the plain search below takes over; `scan` is still at dataBegin while bytes
      // are missing, so the jump is tried again after the next read.
      if (opt.frameLengths && c.scan == c.dataBegin && c.end - c.dataBegin >= 4 && b[c.dataBegin] == '$' &&
          std::string_view(b + c.nameBegin, c.nameEnd - c.nameBegin) == "image") {
        const std::size_t stop =
            c.dataBegin + 4 + detail::be16(reinterpret_cast<const unsigned char*>(b + c.dataBegin + 2));
        if (c.end < stop + kEnd.size()) break;
        if (std::string_view(b + stop, kEnd.size()) == kEnd) {
          onEvent("image", std::string_view(b + c.dataBegin, stop - c.dataBegin), now);
          c.begin = stop + kEnd.size();
          c.inData = false;
          continue;
        }
      }
      if (c.end - c.scan < kEnd.size()) break;
      const char* at = find(b + c.scan, c.end - c.scan, kEnd);
      if (!at) {
        // Keeps the last 6 bytes in the search, since the 7-byte end marker may be split between
        // reads.
        c.scan = c.end - (kEnd.size() - 1);
        break;
      }
      const auto stop = static_cast<std::size_t>(at - b);
      onEvent(std::string_view(b + c.nameBegin, c.nameEnd - c.nameBegin),
              std::string_view(b + c.dataBegin, stop - c.dataBegin), now);
      c.begin = stop + kEnd.size();
      c.inData = false;
    }
    changed.notify_all();
  }

  // Makes room for a large read, moving the unparsed tail to the front.
  static void makeRoom(Client& c) {
    if (c.begin == c.end && !c.inData) c.begin = c.end = 0;
    if (c.buf.size() - c.end >= kMinRead) return;
    // Bytes move only when less than kMinRead is free, which keeps the copying rare. The ranges
    // can overlap, hence memmove.
    if (c.begin > 0) {
      const std::size_t shift = c.begin;
      std::memmove(c.buf.data(), c.buf.data() + shift, c.end - shift);
      c.end -= shift;
      c.begin = 0;
      if (c.inData) {
        c.nameBegin -= shift;
        c.nameEnd -= shift;
        c.dataBegin -= shift;
        c.scan -= shift;
      }
    }
    // Still too little room means one unfinished message fills the buffer, so it grows.
    if (c.buf.size() - c.end < kMinRead) c.buf.resize(c.end + kMinRead);
  }

  asio::awaitable<void> reader(std::shared_ptr<Client> c) {
    while (!c->closed) {
      // While reading is off, unread bytes pile up in the socket and TCP slows the sender down. A
      // read already waiting when it is switched off still completes and is parsed.
      while (!reading && !c->closed) {
        c->resume.expires_at(asio::steady_timer::time_point::max());
        co_await c->resume.async_wait(useTuple);
      }
      if (c->closed) break;
      makeRoom(*c);
      auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(c->buf.data() + c->end, c->buf.size() - c->end),
                                                        useTuple);
      if (ec) break;
      c->end += n;
      parse(*c);
    }
    closeClient(c);
  }

  // --- outgoing ----------------------------------------------------------------------------

  asio::awaitable<void> writer(std::shared_ptr<Client> c) {
    std::string data;
    while (!c->closed) {
      if (c->out.empty()) {
        c->wake.expires_at(asio::steady_timer::time_point::max());
        co_await c->wake.async_wait(useTuple);
        continue;
      }
      // Joins everything queued into one write. `data` must stay untouched until that ends; later
      // sends go to `out` meanwhile.
      data.clear();
      while (!c->out.empty()) {
        data += c->out.front();
        c->out.pop_front();
      }
      auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(data), useTuple);
      if (ec) break;
    }
    closeClient(c);
  }

  void accept(tcp::socket socket) {
    // One bridge at a time: a newcomer replaces the previous connection.
    if (current) closeClient(current);
    if (opt.receiveBufferBytes > 0) {
      asio::error_code ignored;
      socket.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(opt.receiveBufferBytes)),
                        ignored);
    }
    auto c = std::make_shared<Client>(std::move(socket));
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Set under the mutex because closeClient() compares it there. The first packet of a new
      // connection is a baseline, so what was lost between connections is no gap.
      current = c;
      haveSeq = false;
      st.connected = true;
      ++st.connections;
      changed.notify_all();
    }
    asio::co_spawn(peer.io(), reader(c), [](std::exception_ptr) {});
    asio::co_spawn(peer.io(), writer(c), [](std::exception_ptr) {});
  }

  ServerOptions opt;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  ServerStats st;
  std::size_t delayNext = 0;
  std::size_t pictureDelayNext = 0;
  bool haveSeq = false;  // guarded by `mutex`, like lastSeq
  bool haveSsrc = false;
  std::uint32_t lastSsrc = 0;
  std::uint16_t lastSeq = 0;
  bool reading = true;  // loop thread only
  detail::LoopbackPeer peer;
  // After the loop, so sockets and timers go before the io_context they belong to.
  std::shared_ptr<Client> current;  // loop thread only (compared under `mutex` too)
};

FakeServer::FakeServer(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}
FakeServer::~FakeServer() = default;

std::uint16_t FakeServer::port() const { return impl_->peer.port(); }

// True means the bytes were queued, not that they were written. The inner scope releases the mutex
// before runSync, since the work on the loop locks it again. The client can vanish between the
// wait and the queuing, so it is checked once more on the loop.
bool FakeServer::send(std::string_view raw) {
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, kConnectWait, [&] { return impl_->st.connected; })) return false;
  }
  auto queued = std::make_shared<std::atomic<bool>>(false);
  const bool restart = raw.find("==EVENT:image==") != std::string_view::npos;
  impl_->peer.runSync([impl = impl_.get(), bytes = std::string(raw), queued, restart]() mutable {
    auto& c = impl->current;
    if (!c || c->closed) return;
    // A new stream starts a new camera session with a sequence of its own.
    if (restart) impl->restartSequence();
    c->out.push_back(std::move(bytes));
    c->wake.cancel();
    queued->store(true);
  });
  return queued->load();
}

bool FakeServer::sendEvent(std::string_view name, std::string_view data) {
  return send(fmt::format("==EVENT:{}=={}==END==", name, data));
}

void FakeServer::setReading(bool reading) {
  impl_->peer.runSync([impl = impl_.get(), reading] {
    // The setting belongs to the server and not to the client: one that connects while reading is
    // off starts paused.
    impl->reading = reading;
    if (reading && impl->current) impl->current->resume.cancel();
  });
}

ServerStats FakeServer::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->st;
}

bool FakeServer::waitFor(const std::function<bool(const ServerStats&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->st); });
}

void FakeServer::closeClient() {
  impl_->peer.runSync([impl = impl_.get()] {
    // `current` keeps pointing at the closed client until another connects, which is why send()
    // also tests `closed`.
    if (impl->current) impl->closeClient(impl->current);
  });
}

void FakeServer::resetClient() {
  impl_->peer.runSync([impl = impl_.get()] {
    if (impl->current) impl->closeClient(impl->current, /*reset=*/true);
  });
}

void FakeServer::stop() { impl_->stop(); }

}  // namespace vrqnd::peers

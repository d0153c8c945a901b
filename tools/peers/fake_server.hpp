#pragma once

// A loopback upstream server for the bridge: it speaks the "==EVENT:name==data==END=="
// framing both ways and checks every forwarded image against the fake camera's payload
// pattern (well-formed frame, filler bytes, RTP sequence, delay since the camera wrote it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vrqnd::peers {

struct ServerOptions {
  std::string host = "127.0.0.1";  // a loopback address: 127.0.0.1 or ::1
  std::uint16_t port = 0;          // 0: ephemeral
  bool keepImages = false;  // keep image data and RTP sequence numbers
  // Called with every image event's data as it arrives, on the server's thread and under its
  // stats lock (so it must not call back into the server).
  std::function<void(std::string_view)> onImage{};
  // The peer sends bare interleaved frames, not event messages: the sink of a plain relay,
  // measured the same way as the bridge.
  bool raw = false;
  // An "image" whose data is one interleaved frame ends where the frame's length says, when
  // the closing marker stands there: the data is not searched for it. Lets a benchmark's sink
  // take the bridge's messages at the cost it takes the relay's bare frames.
  bool frameLengths = false;
  // The camera's RTP channel, RTCP on the next: an image on any other is counted as neither.
  std::uint8_t rtpChannel = 0;
  // The connection's receive buffer (SO_RCVBUF), so a server that stops reading pushes back
  // soon; 0: the system's, which on loopback grows to many megabytes.
  std::size_t receiveBufferBytes = 0;
};

struct ReceivedEvent {
  std::string name;
  std::string data;
};

struct ServerStats {
  bool connected = false;     // a bridge is connected now
  bool disconnected = false;  // some bridge connection has ended (stays true)
  std::uint64_t connections = 0;
  std::uint64_t images = 0, imageBytes = 0;  // image events and their data bytes
  std::uint64_t rtpFrames = 0, rtcpFrames = 0;
  // RTP sequence checks restart on every new connection, whenever "image" is sent and whenever
  // the SSRC changes, since each camera session is a source of its own.
  std::uint64_t gaps = 0;      // seq ahead of last + 1
  std::uint64_t reorders = 0;  // seq equal to or behind the last one
  std::uint64_t corrupt = 0;   // not a well-formed interleaved frame, or RTP filler mismatch
  std::uint64_t pins = 0, cameraIds = 0;
  // Camera sessions seen (RTP sources, told apart by SSRC), and when the first frame of each
  // arrived, in nanoseconds since the Unix epoch (the first 100000).
  std::uint64_t sources = 0;
  std::vector<std::uint64_t> sourceStarts;
  std::uint64_t strayBytes = 0;  // bytes outside any "==EVENT:" message
  std::vector<ReceivedEvent> events;   // every non-image event in order (first 100000)
  std::vector<std::string> imageData;  // image data, only with keepImages (first 100000)
  std::vector<std::uint16_t> rtpSeqs;  // RTP sequence numbers, only with keepImages (first 100000)
  // Camera write -> arrival, from the send time in the payload; the last 200000, in no
  // particular order once that many have arrived.
  std::vector<std::uint64_t> delaysNs;
  // Video: RTP frames with the marker bit (a picture's last packet), and the delays of those
  // alone, kept as delaysNs are.
  std::uint64_t pictures = 0;
  std::vector<std::uint64_t> pictureDelaysNs;
};

class FakeServer {
 public:
  // Starts listening at once; throws if the port cannot be bound.
  explicit FakeServer(ServerOptions options = {});
  ~FakeServer();  // stops and joins
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  // Raw bytes to the connected bridge. Waits up to 5 s for a connection; returns false (and
  // drops the bytes) if none came.
  bool send(std::string_view raw);
  bool sendEvent(std::string_view name, std::string_view data = {});
  // false: stop reading the socket (the bridge's writes back up); true: resume.
  void setReading(bool reading);
  ServerStats stats() const;
  // Waits until `pred` holds for the stats (evaluated under the stats lock, so `pred` must
  // not call back into this server). Returns whether it held before the timeout.
  bool waitFor(const std::function<bool(const ServerStats&)>& pred, std::chrono::milliseconds timeout) const;
  // Closes the current bridge connection; the listener stays open for a reconnect.
  void closeClient();
  // The same with a reset (RST) instead of an orderly close.
  void resetClient();
  // Closes the listener and the connection, and joins the thread. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrqnd::peers

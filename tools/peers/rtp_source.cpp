#include "peers/rtp_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "peers/util.hpp"

namespace vrqnd::peers::detail {

namespace {

constexpr std::size_t kRtpHeader = 12;
// The send time after the RTP header: a video packet carries at least that much payload.
constexpr std::size_t kSendTime = 8;
constexpr double kVideoClock = 90000;
// NTP time counts from 1900, the Unix epoch from 1970.
constexpr std::uint64_t kNtpToUnix = 2208988800ull;

void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

void put64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

}  // namespace

RtpSource::RtpSource(const StreamOptions& options, std::uint16_t firstSequence, std::uint32_t firstTimestamp,
                     std::uint32_t ssrc)
    : options_(options),
      seq_(firstSequence),
      timestamp_(firstTimestamp),
      firstTimestamp_(firstTimestamp),
      ssrc_(ssrc) {
  options_.payloadSize = std::clamp(options_.payloadSize, kMinPayload, kMaxPayload);
}

void RtpSource::start(Clock::time_point now) {
  started_ = true;
  start_ = now;
}

bool RtpSource::streaming() const {
  // A limit of 0 means none. RTCP and early frames count towards it as well.
  return started_ && !cut_ && !(options_.framesPerSession && frames_ >= options_.framesPerSession);
}

std::uint64_t RtpSource::due(Clock::time_point now) const {
  // Frame (picture) k, from 0, is due at start + k / rate.
  const double rate = video() ? options_.picturesPerSecond : options_.framesPerSecond;
  const std::uint64_t done = video() ? pictures_ : rtp_;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const auto due = static_cast<std::uint64_t>(std::floor(elapsed * rate)) + 1;
  return due > done ? due - done : 0;
}

RtpSource::Clock::time_point RtpSource::nextDue() const {
  const double rate = video() ? options_.picturesPerSecond : options_.framesPerSecond;
  const std::uint64_t done = video() ? pictures_ : rtp_;
  return start_ + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(done) / rate));
}

std::size_t RtpSource::maxFrameBytes() const {
  return 4 + kMaxPayload + 12 + options_.garbageBytes + options_.injectBytes.size() + 64;
}

unsigned RtpSource::gop() const {
  if (options_.gop > 0) return options_.gop;
  return static_cast<unsigned>(std::max(1.0, std::round(options_.picturesPerSecond)));
}

std::size_t RtpSource::pictureBytes(std::uint64_t index) const {
  // A GOP is one key frame and gop - 1 others of an eighth its size: gop + 7 small ones.
  const double perPicture = options_.bitrate / 8 / options_.picturesPerSecond;
  const double small = perPicture * gop() / (gop() + 7.0);
  const double bytes = index % gop() == 0 ? 8 * small : small;
  return std::max(kSendTime, static_cast<std::size_t>(std::llround(bytes)));
}

std::uint32_t RtpSource::pictureTimestamp(std::uint64_t index) const {
  const double ticks = std::round(static_cast<double>(index) * kVideoClock / options_.picturesPerSecond);
  return firstTimestamp_ + static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks));
}

void RtpSource::appendRtp(std::string& out, std::uint64_t sentNs, std::size_t size, bool marker) {
  const std::size_t at = out.size();
  out.resize(at + 4 + size);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
  p[0] = '$';
  p[1] = options_.channel;
  p[2] = static_cast<unsigned char>(size >> 8);
  p[3] = static_cast<unsigned char>(size);
  unsigned char* r = p + 4;
  r[0] = 0x80;
  r[1] = marker ? 0xe0 : 0x60;  // payload type 96
  r[2] = static_cast<unsigned char>(seq_ >> 8);
  r[3] = static_cast<unsigned char>(seq_);
  put32(r + 4, timestamp_);
  put32(r + 8, ssrc_);
  put64(r + 12, sentNs);
  std::memcpy(r + 20, filler() + ((seq_ + 20u) & 0xffu), size - 20);
  ++seq_;
  rtpOctets_ += size - kRtpHeader;
}

void RtpSource::appendGarbage(std::string& out) const {
  // Counting bytes, skipping '$' so the bridge has to resynchronise on the next frame.
  for (std::size_t i = 0, v = 0; i < options_.garbageBytes; ++i, ++v) {
    if ((v & 0xff) == '$') ++v;
    out.push_back(static_cast<char>(v & 0xff));
  }
}

void RtpSource::appendSenderReport(std::string& out, std::uint64_t ntp) {
  // Version 2, packet type 200, length 6 words: SSRC, NTP time, RTP time, packet and octet counts.
  unsigned char report[4 + 28] = {
      '$', static_cast<unsigned char>(options_.channel + 1), 0, 28, 0x80, 0xc8, 0x00, 0x06};
  put32(report + 8, ssrc_);
  put64(report + 12, ntp);
  put32(report + 20, timestamp_);
  put32(report + 24, static_cast<std::uint32_t>(rtp_));
  put32(report + 28, static_cast<std::uint32_t>(rtpOctets_));
  out.append(reinterpret_cast<const char*>(report), sizeof report);
}

void RtpSource::appendEarly(std::string& out, Tally& t) {
  // No packets or octets sent yet; the clock is the camera's own.
  appendSenderReport(out, steadyNs());
  ++frames_;
  ++t.frames;
  ++t.rtcp;
  ++t.early;
  t.bytes += 4 + 28;
  for (unsigned i = 0; i < options_.earlyFrames; ++i) {
    appendRtp(out, steadyNs(), options_.payloadSize);
    timestamp_ += 3000;
    ++frames_;
    ++t.frames;
    ++t.early;
    t.bytes += 4 + options_.payloadSize;
  }
}

void RtpSource::afterFrame(std::string& out, std::size_t bytes, Tally& t) {
  ++frames_;
  ++t.frames;
  t.bytes += bytes;
  if (options_.garbageEvery && options_.garbageBytes && frames_ % options_.garbageEvery == 0)
    appendGarbage(out);
  if (options_.injectEvery && frames_ % options_.injectEvery == 0) out.append(options_.injectBytes);
}

void RtpSource::appendPicture(std::string& out, std::uint64_t sentNs, Tally& t) {
  const std::uint64_t index = pictures_++;
  timestamp_ = pictureTimestamp(index);
  // A second's pictures between sender reports.
  const auto perSecond = static_cast<std::uint64_t>(std::max(1.0, std::round(options_.picturesPerSecond)));
  if (index % perSecond == 0) {
    const std::uint64_t wall = wallNs();
    appendSenderReport(out, (wall / 1000000000 + kNtpToUnix) << 32 | (wall % 1000000000 << 32) / 1000000000);
    ++t.rtcp;
    afterFrame(out, 4 + 28, t);
  }
  constexpr std::size_t kMaxPayload = kVideoPacket - kRtpHeader;
  for (std::size_t left = pictureBytes(index); left > 0 && streaming();) {
    // Full packets, and a last one that still holds the send time.
    const std::size_t payload = left <= kMaxPayload              ? left
                                : left - kMaxPayload < kSendTime ? left - kSendTime
                                                                 : kMaxPayload;
    if (atCutPoint()) {
      std::string frame;
      appendRtp(frame, sentNs, kRtpHeader + payload);
      out.append(frame, 0, frame.size() / 2);
      cut_ = true;
      return;
    }
    left -= payload;
    appendRtp(out, sentNs, kRtpHeader + payload, left == 0);
    ++rtp_;
    if (left == 0) ++t.pictures;
    afterFrame(out, 4 + kRtpHeader + payload, t);
  }
}

void RtpSource::append(std::string& out, std::uint64_t maxRtp, std::size_t byteGoal, Tally& t) {
  const std::uint64_t now = steadyNs();
  if (video()) {
    for (std::uint64_t done = 0; done < maxRtp && out.size() < byteGoal && streaming() && !cut_; ++done)
      appendPicture(out, now, t);
    return;
  }
  // The shape of an empty receiver report from this source.
  const unsigned char kRtcp[] = {'$',
                                 static_cast<unsigned char>(options_.channel + 1),
                                 0,
                                 8,
                                 0x80,
                                 0xc9,
                                 0x00,
                                 0x01,
                                 static_cast<unsigned char>(ssrc_ >> 24),
                                 static_cast<unsigned char>(ssrc_ >> 16),
                                 static_cast<unsigned char>(ssrc_ >> 8),
                                 static_cast<unsigned char>(ssrc_)};
  std::uint64_t rtpDone = 0;
  while (rtpDone < maxRtp && out.size() < byteGoal && streaming()) {
    if (atCutPoint()) {
      std::string frame;
      appendRtp(frame, now, options_.payloadSize);
      out.append(frame, 0, frame.size() / 2);
      cut_ = true;
      break;
    }
    appendRtp(out, now, options_.payloadSize);
    timestamp_ += 3000;
    ++rtpDone;
    ++rtp_;
    afterFrame(out, 4 + options_.payloadSize, t);
    if (options_.rtcpEvery && ++sinceRtcp_ >= options_.rtcpEvery) {
      sinceRtcp_ = 0;
      if (streaming() && !atCutPoint()) {
        out.append(reinterpret_cast<const char*>(kRtcp), sizeof kRtcp);
        ++t.rtcp;
        afterFrame(out, sizeof kRtcp, t);
      }
    }
  }
}

}  // namespace vrqnd::peers::detail

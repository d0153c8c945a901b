#include "peers/rtp_source.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "peers/util.hpp"

namespace vrqnd::peers::detail {

RtpSource::RtpSource(const StreamOptions& options, std::uint16_t firstSequence, std::uint32_t firstTimestamp,
                     std::uint32_t ssrc)
    : options_(options), seq_(firstSequence), timestamp_(firstTimestamp), ssrc_(ssrc) {
  options_.payloadSize = std::clamp(options_.payloadSize, kMinPayload, kMaxPayload);
}

void RtpSource::start(Clock::time_point now) {
  started_ = true;
  start_ = now;
}

bool RtpSource::streaming() const {
  return started_ && !cut_ && !(options_.framesPerSession && frames_ >= options_.framesPerSession);
}

std::uint64_t RtpSource::due(Clock::time_point now) const {
  // Frame k (from 0) is due at start + k / fps.
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const auto due = static_cast<std::uint64_t>(std::floor(elapsed * options_.framesPerSecond)) + 1;
  return due > rtp_ ? due - rtp_ : 0;
}

RtpSource::Clock::time_point RtpSource::nextDue() const {
  return start_ + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(rtp_) / options_.framesPerSecond));
}

std::size_t RtpSource::maxFrameBytes() const {
  return 4 + kMaxPayload + 12 + options_.garbageBytes + options_.injectBytes.size() + 64;
}

void RtpSource::appendRtp(std::string& out, std::uint64_t sentNs) {
  const std::size_t size = options_.payloadSize;
  const std::size_t at = out.size();
  out.resize(at + 4 + size);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
  p[0] = '$';
  p[1] = options_.channel;
  p[2] = static_cast<unsigned char>(size >> 8);
  p[3] = static_cast<unsigned char>(size);
  unsigned char* r = p + 4;
  r[0] = 0x80;
  r[1] = 0x60;
  r[2] = static_cast<unsigned char>(seq_ >> 8);
  r[3] = static_cast<unsigned char>(seq_);
  for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<unsigned char>(timestamp_ >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) r[8 + i] = static_cast<unsigned char>(ssrc_ >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) r[12 + i] = static_cast<unsigned char>(sentNs >> (56 - 8 * i));
  std::memcpy(r + 20, filler() + ((seq_ + 20u) & 0xffu), size - 20);
  ++seq_;
  timestamp_ += 3000;
}

void RtpSource::appendGarbage(std::string& out) const {
  // Counting bytes, skipping '$' so the bridge has to resynchronise on the next frame.
  for (std::size_t i = 0, v = 0; i < options_.garbageBytes; ++i, ++v) {
    if ((v & 0xff) == '$') ++v;
    out.push_back(static_cast<char>(v & 0xff));
  }
}

void RtpSource::appendEarly(std::string& out, Tally& t) {
  // A sender report from our SSRC: NTP time, RTP time, packet and octet counts (none yet).
  unsigned char report[4 + 28] = {
      '$', static_cast<unsigned char>(options_.channel + 1), 0, 28, 0x80, 0xc8, 0x00, 0x06};
  for (int i = 0; i < 4; ++i) report[8 + i] = static_cast<unsigned char>(ssrc_ >> (24 - 8 * i));
  const std::uint64_t ntp = steadyNs();
  for (int i = 0; i < 8; ++i) report[12 + i] = static_cast<unsigned char>(ntp >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) report[20 + i] = static_cast<unsigned char>(timestamp_ >> (24 - 8 * i));
  out.append(reinterpret_cast<const char*>(report), sizeof report);
  ++frames_;
  ++t.frames;
  ++t.rtcp;
  ++t.early;
  t.bytes += sizeof report;
  for (unsigned i = 0; i < options_.earlyFrames; ++i) {
    appendRtp(out, steadyNs());
    ++frames_;
    ++t.frames;
    ++t.early;
    t.bytes += 4 + options_.payloadSize;
  }
}

void RtpSource::append(std::string& out, std::uint64_t maxRtp, std::size_t byteGoal, Tally& t) {
  // The shape of an empty receiver report from our SSRC.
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
  const std::uint64_t now = steadyNs();
  auto afterFrame = [&](std::size_t bytes) {
    ++frames_;
    ++t.frames;
    t.bytes += bytes;
    if (options_.garbageEvery && options_.garbageBytes && frames_ % options_.garbageEvery == 0)
      appendGarbage(out);
    if (options_.injectEvery && frames_ % options_.injectEvery == 0) out.append(options_.injectBytes);
  };
  std::uint64_t rtpDone = 0;
  while (rtpDone < maxRtp && out.size() < byteGoal && streaming()) {
    if (atCutPoint()) {
      std::string frame;
      appendRtp(frame, now);
      out.append(frame, 0, frame.size() / 2);
      cut_ = true;
      break;
    }
    appendRtp(out, now);
    ++rtpDone;
    ++rtp_;
    afterFrame(4 + options_.payloadSize);
    if (options_.rtcpEvery && ++sinceRtcp_ >= options_.rtcpEvery) {
      sinceRtcp_ = 0;
      if (streaming() && !atCutPoint()) {
        out.append(reinterpret_cast<const char*>(kRtcp), sizeof kRtcp);
        ++t.rtcp;
        afterFrame(sizeof kRtcp);
      }
    }
  }
}

}  // namespace vrqnd::peers::detail

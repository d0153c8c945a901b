#include "server/outgoing.hpp"

#include "server/event_codec.hpp"

#include <cstring>

namespace vrqnd {

std::size_t OutgoingQueue::Message::size() const {
  return head.size() + body.size() + kEventClosing.size();
}

std::string_view OutgoingQueue::headOf(std::string_view name) {
  // The program emits a handful of names; the first is the hot one ("image").
  for (const auto& h : heads_) {
    if (h.size() == name.size() + kEventOpening.size() + kEventSeparator.size() &&
        std::string_view(h).substr(kEventOpening.size(), name.size()) == name) {
      return h;
    }
  }
  return heads_.emplace_back(eventHead(name));
}

void OutgoingQueue::push(std::string_view name, Frame body) {
  Message message{headOf(name), std::move(body)};
  if (count_ == ring_.size()) {
    std::vector<Message> bigger(ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(ring_[(first_ + i) & (ring_.size() - 1)]);
    }
    ring_ = std::move(bigger);
    first_ = 0;
  }
  bytes_ += message.size();
  ring_[(first_ + count_) & (ring_.size() - 1)] = std::move(message);
  ++count_;
}

void OutgoingQueue::Push(std::string_view name, std::string_view data) {
  push(name, Frame({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
}

void OutgoingQueue::Push(std::string_view name, Frame frame) { push(name, std::move(frame)); }

std::size_t OutgoingQueue::Gather(std::vector<asio::const_buffer>& out, std::size_t maxMessages,
                                  std::size_t maxBytes) {
  // A frame this small costs less to copy than to hand the system as a buffer of its own.
  constexpr std::size_t kCopyBelow = 4096;
  // Buffers the socket takes in one call.
  constexpr std::size_t kMaxBuffers = 64;
  constexpr std::size_t kStaging = 256 * 1024;
  if (staging_.size() != kStaging) staging_.resize(kStaging);

  std::size_t staged = 0;
  bool lastStaged = false;
  auto stage = [&](const void* p, std::size_t n) {
    std::memcpy(staging_.data() + staged, p, n);
    if (lastStaged) {
      out.back() = asio::const_buffer(out.back().data(), out.back().size() + n);
    } else {
      out.emplace_back(staging_.data() + staged, n);
    }
    staged += n;
    lastStaged = true;
  };
  const std::size_t firstBuffer = out.size();
  std::size_t bytes = 0;
  std::size_t n = 0;
  for (; n < count_ && n < maxMessages && bytes < maxBytes; ++n) {
    const Message& m = at(n);
    const bool copyBody = m.body.size() < kCopyBelow;
    const std::size_t copied = m.head.size() + kEventClosing.size() + (copyBody ? m.body.size() : 0);
    if (out.size() - firstBuffer + 3 > kMaxBuffers || staged + copied > kStaging) {
      if (n > 0) break;
    }
    stage(m.head.data(), m.head.size());
    if (copyBody) {
      if (m.body.size() != 0) stage(m.body.data(), m.body.size());
    } else {
      out.emplace_back(m.body.data(), m.body.size());
      lastStaged = false;
    }
    stage(kEventClosing.data(), kEventClosing.size());
    bytes += m.size();
  }
  return n;
}

void OutgoingQueue::Pop(std::size_t count) {
  for (std::size_t i = 0; i < count && count_ > 0; ++i) {
    Message& m = ring_[first_];
    bytes_ -= m.size();
    m = Message{};  // frees the frame now, not when the slot is reused
    first_ = (first_ + 1) & (ring_.size() - 1);
    --count_;
  }
}

std::string_view OutgoingQueue::NameAt(std::size_t offset) const {
  if (count_ == 0) return {};
  std::size_t i = 0;
  while (offset >= at(i).size() && i + 1 < count_) {
    offset -= at(i).size();
    ++i;
  }
  const std::string_view head = at(i).head;
  return head.substr(kEventOpening.size(), head.size() - kEventOpening.size() - kEventSeparator.size());
}

}  // namespace vrqnd

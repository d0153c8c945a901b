#include "server/outgoing.hpp"

#include <algorithm>
#include <cstring>

#include "server/event_codec.hpp"

namespace vrqnd {

namespace {
// Emptied blocks kept beyond the one in use; more after a backlog are given back.
constexpr std::size_t kSpareBlocks = 2;
}  // namespace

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

void OutgoingQueue::append(const void* bytes, std::size_t size) {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  while (size > 0) {
    if (blocks_.empty() || blocks_.back().end == kBlockSize) {
      Block block;
      if (spare_.empty()) {
        block.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
      } else {
        block.bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      blocks_.push_back(std::move(block));
    }
    Block& tail = blocks_.back();
    const std::size_t n = std::min(size, kBlockSize - tail.end);
    std::memcpy(tail.bytes.get() + tail.end, from, n);
    tail.end += n;
    from += n;
    size -= n;
  }
}

void OutgoingQueue::Push(std::string_view name, std::span<const std::uint8_t> data) {
  const std::string_view head = headOf(name);
  const std::size_t size = head.size() + data.size() + kEventClosing.size();
  if (!blocks_.empty() && kBlockSize - blocks_.back().end >= size) {
    // The usual case: the whole message fits in the last block.
    std::uint8_t* to = blocks_.back().bytes.get() + blocks_.back().end;
    std::memcpy(to, head.data(), head.size());
    if (!data.empty()) std::memcpy(to + head.size(), data.data(), data.size());
    std::memcpy(to + head.size() + data.size(), kEventClosing.data(), kEventClosing.size());
    blocks_.back().end += size;
  } else {
    append(head.data(), head.size());
    if (!data.empty()) append(data.data(), data.size());
    append(kEventClosing.data(), kEventClosing.size());
  }
  pushed_ += size;

  if (count_ == ring_.size()) {
    std::vector<Message> bigger(ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = at(i);
    ring_ = std::move(bigger);
    first_ = 0;
  }
  ring_[(first_ + count_) & (ring_.size() - 1)] = Message{pushed_, head};
  ++count_;
}

void OutgoingQueue::Push(std::string_view name, std::string_view data) {
  Push(name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::size_t OutgoingQueue::Gather(std::vector<asio::const_buffer>& out, std::size_t maxBytes) const {
  std::size_t bytes = 0;
  std::size_t buffers = 0;
  for (const Block& block : blocks_) {
    if (bytes == maxBytes || buffers == kMaxBuffers) break;
    const std::size_t n = std::min(block.end - block.begin, maxBytes - bytes);
    if (n == 0) break;
    out.emplace_back(block.bytes.get() + block.begin, n);
    bytes += n;
    ++buffers;
  }
  return bytes;
}

void OutgoingQueue::Consume(std::size_t bytes) {
  bytes = std::min<std::size_t>(bytes, Bytes());
  consumed_ += bytes;
  while (count_ > 0 && at(0).end <= consumed_) {
    first_ = (first_ + 1) & (ring_.size() - 1);
    --count_;
  }
  while (!blocks_.empty()) {
    Block& front = blocks_.front();
    const std::size_t n = std::min(bytes, front.end - front.begin);
    front.begin += n;
    bytes -= n;
    if (front.begin < front.end) break;
    if (blocks_.size() == 1) {
      // The last block, now empty, is written from its start again: steady flow keeps
      // touching the same few pages.
      front.begin = front.end = 0;
      break;
    }
    if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(front.bytes));
    blocks_.pop_front();
  }
}

std::string_view OutgoingQueue::NameAt(std::size_t offset) const {
  if (count_ == 0) return {};
  std::size_t i = 0;
  while (i + 1 < count_ && at(i).end <= consumed_ + offset) ++i;
  const std::string_view head = at(i).head;
  return head.substr(kEventOpening.size(), head.size() - kEventOpening.size() - kEventSeparator.size());
}

}  // namespace vrqnd

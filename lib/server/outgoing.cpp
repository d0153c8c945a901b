/*
 * Frames named messages and queues their bytes for sending, with a ring beside them that records
 * where each message ends. A Push adds the bytes first and then notes the end; Gather lends out
 * buffers without removing anything, and Consume drops bytes and the messages they complete.
 * NameAt uses the ring to tell which message a byte belongs to.
 */
#include "server/outgoing.hpp"

#include <algorithm>
#include <cstring>

#include "server/event_codec.hpp"

namespace vrqnd {

std::string_view OutgoingQueue::headOf(std::string_view name) {
  // The program emits a handful of names; the first is the hot one ("image").
  for (const auto& h : heads_) {
    if (h.size() == name.size() + kEventOpening.size() + kEventSeparator.size() &&
        std::string_view(h).substr(kEventOpening.size(), name.size()) == name) {
      return h;
    }
  }
  // The ring keeps views of these heads, so an entry must neither move nor be removed while a
  // message refers to it.
  return heads_.emplace_back(eventHead(name));
}

void OutgoingQueue::Push(std::string_view name, std::span<const std::uint8_t> data) {
  const std::string_view head = headOf(name);
  const std::size_t size = head.size() + data.size() + kEventClosing.size();
  if (std::uint8_t* to = bytes_.Contiguous(size)) {
    // The usual case: the whole message fits in the last block.
    std::memcpy(to, head.data(), head.size());
    if (!data.empty()) std::memcpy(to + head.size(), data.data(), data.size());
    std::memcpy(to + head.size() + data.size(), kEventClosing.data(), kEventClosing.size());
    bytes_.Commit(size);
  } else {
    bytes_.Append(head.data(), head.size());
    if (!data.empty()) bytes_.Append(data.data(), data.size());
    bytes_.Append(kEventClosing.data(), kEventClosing.size());
  }
  noteMessage(head);
}

void OutgoingQueue::Push(std::string_view name, std::span<const std::uint8_t> data, std::size_t written) {
  if (written == 0) return Push(name, data);
  const std::string_view head = headOf(name);
  const std::span<const std::uint8_t> pieces[] = {
      {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()},
      data,
      {reinterpret_cast<const std::uint8_t*>(kEventClosing.data()), kEventClosing.size()}};
  // Skips what was already written, piece by piece. With the 15-byte head "==EVENT:image==" and
  // `written` 20, the head and 5 data bytes are left out.
  for (std::span<const std::uint8_t> piece : pieces) {
    const std::size_t skip = std::min(written, piece.size());
    written -= skip;
    if (piece.size() > skip) bytes_.Append(piece.data() + skip, piece.size() - skip);
  }
  noteMessage(head);
}

void OutgoingQueue::noteMessage(std::string_view head) {
  if (count_ == ring_.size()) {
    std::vector<Message> bigger(ring_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = at(i);
    ring_ = std::move(bigger);
    first_ = 0;
  }
  // The end is the position after this message's bytes, so they must be appended before. The mask
  // wraps the index only while the ring's size is a power of two, which doubling keeps.
  ring_[(first_ + count_) & (ring_.size() - 1)] = Message{bytes_.Pushed(), head};
  ++count_;
}

void OutgoingQueue::Push(std::string_view name, std::string_view data) {
  Push(name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::size_t OutgoingQueue::Gather(std::vector<asio::const_buffer>& out, std::size_t maxBytes) const {
  return bytes_.Gather(out, maxBytes, kMaxBuffers);
}

void OutgoingQueue::Consume(std::size_t bytes, std::size_t held) {
  bytes_.Consume(bytes);
  const std::size_t done = front(before(held));
  first_ = (first_ + done) & (ring_.size() - 1);
  count_ -= done;
}

// Counts the messages that end at or before `position`: with ends 10 and 25, position 9 gives 0
// and position 10 gives 1.
std::size_t OutgoingQueue::front(std::uint64_t position) const {
  std::size_t i = 0;
  while (i < count_ && at(i).end <= position) ++i;
  return i;
}

std::string_view OutgoingQueue::NameAt(std::size_t offset, std::size_t held) const {
  if (count_ == 0) return {};
  // An offset past the last message is given the last one's name.
  const std::size_t i = std::min(front(before(held) + offset), count_ - 1);
  const std::string_view head = at(i).head;
  return head.substr(kEventOpening.size(), head.size() - kEventOpening.size() - kEventSeparator.size());
}

}  // namespace vrqnd

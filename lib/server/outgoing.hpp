#pragma once

#include <asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block_queue.hpp"

namespace vrqnd {

// Messages waiting to be written to the server, in order, framed straight into a chain of
// fixed-size blocks: head, data and closing marker are copied once, back to back, so a write
// takes a few large buffers whatever the messages' sizes and no message costs an allocation.
// A message may span blocks.
class OutgoingQueue {
 public:
  static constexpr std::size_t kBlockSize = BlockQueue::kBlockSize;
  // Buffers one Gather hands out: the system takes a few dozen per call.
  static constexpr std::size_t kMaxBuffers = 16;

  void Push(std::string_view name, std::string_view data);
  void Push(std::string_view name, std::span<const std::uint8_t> data);
  // What is left of one message whose first `written` bytes went out before it was queued.
  void Push(std::string_view name, std::span<const std::uint8_t> data, std::size_t written);

  // Appends buffers over the first bytes waiting (at most `maxBytes`, in at most kMaxBuffers
  // buffers) to `out`; returns how many bytes they cover. Later pushes never move them; they
  // stay valid until the next Consume.
  std::size_t Gather(std::vector<asio::const_buffer>& out, std::size_t maxBytes) const;

  // Drops the first `bytes` once the connection took them. Of all it took, the last `held`
  // bytes are not on the socket yet: the messages they belong to still count as waiting.
  void Consume(std::size_t bytes, std::size_t held = 0);

  // The name of the message that byte `offset` of the waiting bytes falls in, the last `held`
  // bytes consumed counting as waiting, before the rest.
  std::string_view NameAt(std::size_t offset, std::size_t held = 0) const;

  bool Empty() const { return bytes_.Empty(); }
  // Messages not yet wholly written, the last `held` bytes consumed counting as not written.
  std::size_t Size(std::size_t held = 0) const { return count_ - front(before(held)); }
  std::size_t Bytes() const { return bytes_.Bytes(); }
  // Bytes of the blocks held, in use or kept for reuse.
  std::size_t Capacity() const { return bytes_.Capacity(); }

 private:
  struct Message {
    std::uint64_t end = 0;  // one past its last byte, counted from the first byte ever pushed
    std::string_view head;  // "==EVENT:" name "==", kept in `heads_`
  };

  std::string_view headOf(std::string_view name);
  // Notes where the message just appended ends.
  void noteMessage(std::string_view head);
  const Message& at(std::size_t i) const { return ring_[(first_ + i) & (ring_.size() - 1)]; }
  // Where the bytes not yet on the socket start.
  std::uint64_t before(std::size_t held) const {
    return bytes_.Consumed() - std::min<std::uint64_t>(held, bytes_.Consumed());
  }
  // How many of the messages kept end at or before `position`.
  std::size_t front(std::uint64_t position) const;

  BlockQueue bytes_;
  // Where each message not yet on the socket ends: a ring that only grows (to the most
  // messages ever waiting).
  std::vector<Message> ring_ = std::vector<Message>(64);
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::deque<std::string> heads_;  // one per event name; a deque never moves its elements
};

}  // namespace vrqnd

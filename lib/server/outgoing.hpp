#pragma once

#include <asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "frame.hpp"

namespace vrqnd {

// Messages waiting to be written to the server, in order. Each is head, data and closing
// marker as separate buffers, so a frame goes out without being copied into a message.
class OutgoingQueue {
 public:
  void Push(std::string_view name, std::string_view data);
  void Push(std::string_view name, Frame frame);

  // Appends the buffers of the first messages (at most `maxMessages`, stopping once
  // `maxBytes` is reached) to `out`; returns how many messages that is. Small pieces are
  // copied together into one staging area and large frames referenced where they are, so
  // one write needs few buffers (the system takes at most a few dozen per call). The
  // buffers stay valid until the next Gather or Pop.
  std::size_t Gather(std::vector<asio::const_buffer>& out, std::size_t maxMessages, std::size_t maxBytes);

  // Drops the first `count` messages once written.
  void Pop(std::size_t count);

  // The name of the message that byte `offset` of the next write falls in.
  std::string_view NameAt(std::size_t offset) const;

  bool Empty() const { return count_ == 0; }
  std::size_t Size() const { return count_; }
  std::size_t Bytes() const { return bytes_; }

 private:
  // Nothing a message points at lives inside it, so messages can move in the ring while a
  // write of their bytes is in flight.
  struct Message {
    std::string_view head;  // "==EVENT:" name "==", kept in `heads_`
    Frame body;
    std::size_t size() const;
  };
  void push(std::string_view name, Frame body);
  std::string_view headOf(std::string_view name);
  const Message& at(std::size_t i) const { return ring_[(first_ + i) & (ring_.size() - 1)]; }

  // A ring that only grows (to the most messages ever waiting): no allocation per message.
  std::vector<Message> ring_ = std::vector<Message>(64);
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::deque<std::string> heads_;  // one per event name; a deque never moves its elements
  std::vector<std::uint8_t> staging_;
};

}  // namespace vrqnd

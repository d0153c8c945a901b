#pragma once

#include <asio/buffer.hpp>

#include <cstddef>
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
  // `maxBytes` is reached) to `out`; returns how many messages that is.
  std::size_t Gather(std::vector<asio::const_buffer>& out, std::size_t maxMessages, std::size_t maxBytes) const;

  // Drops the first `count` messages once written.
  void Pop(std::size_t count);

  // The name of the message that byte `offset` of the next write falls in.
  std::string_view NameAt(std::size_t offset) const;

  bool Empty() const { return messages_.empty(); }
  std::size_t Size() const { return messages_.size(); }
  std::size_t Bytes() const { return bytes_; }

 private:
  struct Message {
    std::string head;  // "==EVENT:" name "=="; short names stay in the string's own storage
    std::string data;
    Frame frame;
    std::size_t size() const;
  };
  std::deque<Message> messages_;
  std::size_t bytes_ = 0;
};

}  // namespace vrqnd

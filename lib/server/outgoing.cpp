#include "server/outgoing.hpp"

#include "server/event_codec.hpp"

namespace vrqnd {

std::size_t OutgoingQueue::Message::size() const {
  return head.size() + data.size() + frame.size() + kEventClosing.size();
}

void OutgoingQueue::Push(std::string_view name, std::string_view data) {
  messages_.push_back(Message{eventHead(name), std::string(data), {}});
  bytes_ += messages_.back().size();
}

void OutgoingQueue::Push(std::string_view name, Frame frame) {
  messages_.push_back(Message{eventHead(name), {}, std::move(frame)});
  bytes_ += messages_.back().size();
}

std::size_t OutgoingQueue::Gather(std::vector<asio::const_buffer>& out, std::size_t maxMessages,
                                  std::size_t maxBytes) const {
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const auto& m : messages_) {
    if (count == maxMessages || bytes >= maxBytes) break;
    out.emplace_back(m.head.data(), m.head.size());
    if (!m.data.empty()) out.emplace_back(m.data.data(), m.data.size());
    if (m.frame.size() != 0) out.emplace_back(m.frame.data(), m.frame.size());
    out.emplace_back(kEventClosing.data(), kEventClosing.size());
    bytes += m.size();
    ++count;
  }
  return count;
}

void OutgoingQueue::Pop(std::size_t count) {
  for (std::size_t i = 0; i < count && !messages_.empty(); ++i) {
    bytes_ -= messages_.front().size();
    messages_.pop_front();
  }
}

std::string_view OutgoingQueue::NameAt(std::size_t offset) const {
  if (messages_.empty()) return {};
  auto it = messages_.begin();
  while (offset >= it->size() && it + 1 != messages_.end()) {
    offset -= it->size();
    ++it;
  }
  const std::string_view head = it->head;
  return head.substr(kEventOpening.size(), head.size() - kEventOpening.size() - kEventSeparator.size());
}

}  // namespace vrqnd

/*
 * Builds message heads and cuts received bytes into events. Append adds to one buffer and Next
 * consumes from it by moving head_, so Next is to be called until it returns nothing. scanned_ is
 * never below head_ and spares a long partial message repeated searches.
 */
#include "server/event_codec.hpp"

#include <algorithm>
#include <utility>

namespace vrqnd {

std::string eventHead(std::string_view name) {
  std::string head;
  head.reserve(kEventOpening.size() + name.size() + kEventSeparator.size());
  head.append(kEventOpening).append(name).append(kEventSeparator);
  return head;
}

void EventReader::Append(std::string_view bytes) {
  if (head_ > 0 && head_ == buffer_.size()) {
    buffer_.clear();
    scanned_ = head_ = 0;
  } else if (head_ > 4096 && head_ * 2 > buffer_.size()) {
    // Moves the remainder only when more than half the buffer is consumed, which keeps the copying
    // cheap.
    buffer_.erase(0, head_);
    scanned_ -= head_;
    head_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Event> EventReader::Next() {
  for (;;) {
    const auto end = buffer_.find(kEventClosing, std::max(scanned_, head_));
    if (end == std::string::npos) {
      // The last 6 bytes may begin a 7-byte marker: with 100 bytes buffered, the next search
      // starts at 94.
      const std::size_t tail = kEventClosing.size() - 1;
      scanned_ = std::max(head_, buffer_.size() > tail ? buffer_.size() - tail : 0);
      if (Buffered() > limit_) {
        discarded_ += Buffered();
        buffer_.clear();
        scanned_ = head_ = 0;
      }
      return std::nullopt;
    }
    const std::string_view pool(buffer_.data() + head_, end + kEventClosing.size() - head_);
    head_ = scanned_ = end + kEventClosing.size();

    const auto open = pool.find(kEventOpening);
    if (open == std::string_view::npos) continue;
    // The body ends with the closing marker; the name runs to the body's first "==".
    const std::string_view body = pool.substr(open + kEventOpening.size());
    const std::size_t closing = body.size() - kEventClosing.size();
    // Always found, since the closing marker starts with "==". In "a==END==" sep and closing are
    // both 1, so the data stays empty.
    const std::size_t sep = body.find(kEventSeparator);
    Event event;
    event.name.assign(body.substr(0, sep));
    // A separator that is part of (or overlaps) the closing marker leaves the data empty.
    if (sep + kEventSeparator.size() <= closing) {
      event.data.assign(body.substr(sep + kEventSeparator.size(), closing - sep - kEventSeparator.size()));
    }
    return event;
  }
}

std::size_t EventReader::TakeDiscarded() {
  return std::exchange(discarded_, 0);
}

}  // namespace vrqnd

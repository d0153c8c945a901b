#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vrqnd {

inline constexpr std::string_view kEventOpening = "==EVENT:";
inline constexpr std::string_view kEventSeparator = "==";
inline constexpr std::string_view kEventClosing = "==END==";

struct Event {
  std::string name;
  std::string data;

  bool operator==(const Event&) const = default;
};

// "==EVENT:" name "==": what goes before the data of a message.
std::string eventHead(std::string_view name);

// Reassembles the server's messages from reads of any size. A message ends at the first
// closing marker; bytes before its opening marker are ignored, and a piece with no opening
// marker is dropped. Input that grows past `limit` with no closing marker is discarded.
class EventReader {
 public:
  explicit EventReader(std::size_t limit = std::size_t{1} << 20) : limit_(limit) {}

  void Append(std::string_view bytes);

  // The next complete message, in the order received; nothing when none is complete.
  std::optional<Event> Next();

  // Bytes discarded for overflow since the last call.
  std::size_t TakeDiscarded();

  std::size_t Buffered() const { return buffer_.size() - head_; }

 private:
  std::size_t limit_;
  std::string buffer_;
  std::size_t head_ = 0;     // start of the unconsumed bytes
  std::size_t scanned_ = 0;  // no closing marker starts before this offset
  std::size_t discarded_ = 0;
};

}  // namespace vrqnd

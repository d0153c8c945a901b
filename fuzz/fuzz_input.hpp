#pragma once

// Reading a fuzz input: a few parameter bytes at its front (for the fuzzer to vary like any
// other byte), the rest as the bytes a peer sent; and chunkings to feed those bytes by.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrqnd::fuzz {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // Missing bytes read as zero, so every input is usable.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::uint16_t u16() {
    const std::uint16_t high = byte();
    return static_cast<std::uint16_t>(high << 8 | byte());
  }
  std::string_view take(std::size_t n) {
    const std::string_view part = rest_.substr(0, n);
    rest_.remove_prefix(part.size());
    return part;
  }
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Chunk sizes covering `total` bytes, each 1..maxChunk, from a small generator seeded by the
// input; a maxChunk of 0 means one chunk of everything.
inline std::vector<std::size_t> chunking(std::size_t total, std::uint16_t seed, std::size_t maxChunk) {
  std::vector<std::size_t> sizes;
  if (maxChunk == 0) maxChunk = std::max<std::size_t>(total, 1);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t done = 0; done < total;) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const std::size_t n = std::min<std::size_t>(total - done, 1 + x % maxChunk);
    sizes.push_back(n);
    done += n;
  }
  return sizes;
}

// The chunk size limit a parameter byte selects: tiny reads, typical socket reads, or all at once.
inline std::size_t maxChunkFor(std::uint8_t selector) {
  constexpr std::size_t kLimits[] = {1, 2, 3, 5, 8, 17, 64, 300, 1024, 4096, 0};
  return kLimits[selector % std::size(kLimits)];
}

inline std::string_view asText(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace vrqnd::fuzz

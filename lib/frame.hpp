#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace vrqnd {

// One interleaved packet as received from the camera, its 4-byte header included.
// Owns its bytes; moving it hands them over without a copy.
class Frame {
 public:
  Frame() = default;
  explicit Frame(std::span<const std::uint8_t> bytes)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size())), size_(bytes.size()) {
    if (size_ != 0) std::memcpy(bytes_.get(), bytes.data(), size_);
  }

  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// The frames cut from one read, in stream order: handing them over together costs one
// hand-over per read instead of one per frame.
using FrameBatch = std::vector<Frame>;

}  // namespace vrqnd

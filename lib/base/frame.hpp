#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <utility>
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

// Frames kept for later, in stream order.
using FrameBatch = std::vector<Frame>;

// One interleaved packet, header included, where it lies in a buffer owned by someone else.
using FrameView = std::span<const std::uint8_t>;

// Where the frame reader hands the frames of each read, in camera order. The reader asks for
// room before each hand-over and waits while there is none: that wait is what holds the camera
// back while the server is behind.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool HasRoom() const = 0;
  // Returns once HasRoom(); false if the waiting coroutine was cancelled.
  virtual asio::awaitable<bool> WaitForRoom() = 0;
  // The frames are views into the reader's buffer, valid only during the call.
  virtual void Take(std::span<const FrameView> frames) = 0;
};

// Grows a vector of bytes without writing zeros over the new part.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace vrqnd

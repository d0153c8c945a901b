#pragma once

#include <asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace vrqnd {

// Bytes waiting to be written, in order, in a chain of fixed-size blocks. Appends never move
// the bytes already queued, so the buffers Gather hands out stay valid until consumed, and
// steady flow keeps reusing the same few blocks without allocating.
class BlockQueue {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  void Append(const void* bytes, std::size_t size);
  // Room for `size` bytes in one piece at the end of the last block, or null; the bytes
  // written there count once Commit(size) is called.
  std::uint8_t* Contiguous(std::size_t size);
  void Commit(std::size_t size);

  // Appends buffers over the first bytes waiting (at most `maxBytes`, in at most `maxBuffers`
  // buffers) to `out`; returns how many bytes they cover.
  std::size_t Gather(std::vector<asio::const_buffer>& out, std::size_t maxBytes, std::size_t maxBuffers) const;

  // Drops the first `bytes` once written.
  void Consume(std::size_t bytes);

  bool Empty() const { return consumed_ == pushed_; }
  std::size_t Bytes() const { return static_cast<std::size_t>(pushed_ - consumed_); }
  // Counted from the first byte ever appended.
  std::uint64_t Pushed() const { return pushed_; }
  std::uint64_t Consumed() const { return consumed_; }
  // Bytes of the blocks held, in use or kept for reuse.
  std::size_t Capacity() const { return (blocks_.size() + spare_.size()) * kBlockSize; }

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t begin = 0;  // first byte not yet written
    std::size_t end = 0;    // one past the last byte appended
  };

  std::deque<Block> blocks_;
  // Emptied blocks kept for the next bytes, so steady flow allocates nothing.
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
  std::uint64_t pushed_ = 0;
  std::uint64_t consumed_ = 0;
};

}  // namespace vrqnd

/*
 * Queues bytes in a chain of fixed-size blocks. Append, or Contiguous followed by Commit, fills
 * the last block; Gather lists waiting bytes without removing them, and Consume advances the front
 * once they are written. The totals pushed_ and consumed_ only grow, and their difference is what
 * still waits. Nothing here locks.
 */
#include "block_queue.hpp"

#include <algorithm>
#include <cstring>

namespace vrqnd {

namespace {
// Emptied blocks kept beyond the one in use; more after a backlog are given back.
constexpr std::size_t kSpareBlocks = 2;
}  // namespace

void BlockQueue::Append(const void* bytes, std::size_t size) {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  pushed_ += size;
  while (size > 0) {
    if (blocks_.empty() || blocks_.back().end == kBlockSize) {
      Block block;
      if (spare_.empty()) {
        block.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
      } else {
        block.bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      blocks_.push_back(std::move(block));
    }
    Block& tail = blocks_.back();
    const std::size_t n = std::min(size, kBlockSize - tail.end);
    std::memcpy(tail.bytes.get() + tail.end, from, n);
    tail.end += n;
    from += n;
    size -= n;
  }
}

std::uint8_t* BlockQueue::Contiguous(std::size_t size) {
  // Starts no block of its own, so null also comes back before the first Append, whatever the
  // size.
  if (blocks_.empty() || kBlockSize - blocks_.back().end < size) return nullptr;
  return blocks_.back().bytes.get() + blocks_.back().end;
}

// Relies on Contiguous having returned non-null for at least this many bytes; neither the block
// nor its room is tested again.
void BlockQueue::Commit(std::size_t size) {
  blocks_.back().end += size;
  pushed_ += size;
}

std::size_t BlockQueue::Gather(std::vector<asio::const_buffer>& out, std::size_t maxBytes,
                               std::size_t maxBuffers) const {
  std::size_t bytes = 0;
  std::size_t buffers = 0;
  for (const Block& block : blocks_) {
    if (bytes == maxBytes || buffers == maxBuffers) break;
    const std::size_t n = std::min(block.end - block.begin, maxBytes - bytes);
    // Only the last block can be empty, the one Consume keeps for reuse, so nothing follows it.
    if (n == 0) break;
    out.emplace_back(block.bytes.get() + block.begin, n);
    bytes += n;
    ++buffers;
  }
  return bytes;
}

void BlockQueue::Consume(std::size_t bytes) {
  // Without this cap a larger count would push consumed_ past pushed_, and Bytes() would wrap
  // around.
  bytes = std::min<std::size_t>(bytes, Bytes());
  consumed_ += bytes;
  while (!blocks_.empty()) {
    Block& front = blocks_.front();
    const std::size_t n = std::min(bytes, front.end - front.begin);
    front.begin += n;
    bytes -= n;
    if (front.begin < front.end) break;
    if (blocks_.size() == 1) {
      // The last block, now empty, is written from its start again: steady flow keeps
      // touching the same few pages.
      front.begin = front.end = 0;
      break;
    }
    if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(front.bytes));
    blocks_.pop_front();
  }
}

}  // namespace vrqnd

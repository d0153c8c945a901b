// Hot paths per frame: cutting frames out of a received block, and framing an "image"
// message into the output blocks for a write. Reports ns per frame and heap allocations per frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "camera/frame_cutter.hpp"
#include "config/config.hpp"
#include "frame.hpp"
#include "server/outgoing.hpp"

namespace {
// Relaxed increments are enough, since only the count matters and no other data is ordered by it.
std::atomic<std::size_t> allocations{0};
}  // namespace

// Replaces the global operator for the whole program, so library code using `new` is counted too,
// but direct malloc calls are not. malloc(0) may return null, which would look like a failure,
// hence the 1.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array counts as one allocation.
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Builds `frames` interleaved frames back to back, alternating channels 0 and 1. `payload` must
// fit the two length bytes, so at most 65535; 1400 becomes 0x05 0x78.
std::vector<std::uint8_t> block(std::size_t payload, std::size_t frames) {
  std::vector<std::uint8_t> b;
  for (std::size_t i = 0; i < frames; ++i) {
    b.push_back('$');
    b.push_back(static_cast<std::uint8_t>(i % 2));
    b.push_back(static_cast<std::uint8_t>(payload >> 8));
    b.push_back(static_cast<std::uint8_t>(payload & 0xff));
    b.insert(b.end(), payload, static_cast<std::uint8_t>(i));
  }
  return b;
}

// Call it after the timing loop, when the iteration count is final; `allocs` is the total over all
// iterations.
void reportPerFrame(benchmark::State& state, std::size_t framesPerIteration, std::size_t allocs) {
  const auto frames = static_cast<double>(state.iterations() * framesPerIteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["allocs/frame"] = static_cast<double>(allocs) / frames;
}

// Cutting every frame out of a 256 KiB-ish read, handing each over as its own Frame.
void BM_CutFrames(benchmark::State& state) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  // A payload of 1400 gives 262144 / 1404 = 186 frames, and 65535 gives 3.
  const std::size_t frames = std::max<std::size_t>(1, (256 * 1024) / (payload + 4));
  const auto input = block(payload, frames);
  vrqnd::FrameCutter cutter;
  // Taken after the input is built, so its allocations are not charged to the cutting.
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    std::size_t at = 0;
    for (;;) {
      auto cut = cutter.Next({input.data() + at, input.size() - at});
      if (cut.kind == vrqnd::FrameCutter::Cut::Kind::kFrame) {
        // `cut.offset` is relative to the span passed to Next(), so `at` is added here, before it
        // moves past the consumed bytes.
        vrqnd::Frame f({input.data() + at + cut.offset, cut.length});
        benchmark::DoNotOptimize(f.data());
      }
      at += cut.consumed;
      if (cut.kind == vrqnd::FrameCutter::Cut::Kind::kNeedMore) break;
    }
  }
  reportPerFrame(state, frames, allocations.load() - before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_CutFrames)->Arg(200)->Arg(1400)->Arg(8192)->Arg(65535);

// Framing "image" messages into the output blocks, gathering them for one write, and dropping
// them once written.
void BM_ImageMessages(benchmark::State& state) {
  constexpr std::size_t kBatch = 64;
  // The argument is the payload size; the extra 4 bytes stand for the interleave header.
  const std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)) + 4, 0x42);
  vrqnd::OutgoingQueue queue;
  std::vector<asio::const_buffer> gather;
  // Reserved outside the counted section; clear() keeps the capacity for later rounds.
  gather.reserve(vrqnd::OutgoingQueue::kMaxBuffers);
  std::size_t allocs = 0;
  for (auto _ : state) {
    const std::size_t before = allocations.load();
    for (std::size_t i = 0; i < kBatch; ++i) queue.Push("image", std::span<const std::uint8_t>(packet));
    // 64 messages of 65539 bytes come to about 4 MiB, more than the 1 MiB passed to Gather(), so
    // draining may take several rounds. Each consumes what was gathered, as if the write had taken
    // it all.
    while (!queue.Empty()) {
      gather.clear();
      const std::size_t n = queue.Gather(gather, std::size_t{1} << 20);
      benchmark::DoNotOptimize(gather.data());
      queue.Consume(n);
    }
    allocs += allocations.load() - before;
  }
  reportPerFrame(state, kBatch, allocs);
}
BENCHMARK(BM_ImageMessages)->Arg(200)->Arg(1400)->Arg(65535);

// Decoding a file of N distinct unknown keys, each given twice, with the keys noted as start-up
// does: the time per key stays the same as N grows.
void BM_DecodeUnknownKeys(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string text = "{";
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\": 0, ";
  }
  text += "\"server_port\": 1}";
  vrqnd::ConfigKeys keys;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vrqnd::decodeConfig(text, state.range(1) != 0 ? &keys : nullptr));
  }
  state.counters["keys/s"] =
      benchmark::Counter(static_cast<double>(2 * n), benchmark::Counter::kIsIterationInvariantRate);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeUnknownKeys)
    ->ArgsProduct({{50'000, 100'000, 200'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace

BENCHMARK_MAIN();

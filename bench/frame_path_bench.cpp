// SPDX-License-Identifier: MIT
// The frame path inside the library: FrameQueue on its own, and completed
// frame-in transfers of 64 frames through StoreReceivedFrames into the
// channel's queue and out through VCI_Receive in batches of 64; with both
// channels, the frames of each transfer alternate between them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "dll/base/device_table.h"
#include "dll/frames/receiver.h"
#include "dll/lifecycle/library.h"

namespace korlin {
namespace {

struct Loaded {
  Loaded() { LoadLibraryState(); }
  ~Loaded() { UnloadLibraryState(/*closeOpenDevices=*/true); }
};

void BM_FrameQueueAppendCopyRemove(benchmark::State& state) {
  FrameQueue queue;
  CanFrame frame{};
  for (auto _ : state) {
    queue.Append(frame);
    frame = queue.CopyOldest();
    queue.RemoveOldest();
    ++frame.canId;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameQueueAppendCopyRemove);

// Memory per queued frame at a million frames, from the process's resident
// size before and after filling.
std::size_t ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(file, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(file);
  return resident * 4096;
}

void BM_FrameQueueBytesPerFrame(benchmark::State& state) {
  constexpr std::uint32_t kFrames = 1000000;
  for (auto _ : state) {
    auto* queue = new FrameQueue;
    const std::size_t before = ResidentBytes();
    CanFrame frame{};
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      frame.canId = i;
      queue->Append(frame);
    }
    const std::size_t after = ResidentBytes();
    state.counters["bytes_per_frame"] = static_cast<double>(after - before) / kFrames;
    delete queue;
  }
}
BENCHMARK(BM_FrameQueueBytesPerFrame)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReceivePath(benchmark::State& state) {
  const std::uint32_t channels = static_cast<std::uint32_t>(state.range(0));
  const std::uint32_t frames = static_cast<std::uint32_t>(state.range(1));
  Loaded loaded;
  DeviceSlot& slot = *SlotFor(0);
  std::uint8_t transfer[kReadSize];
  for (std::uint32_t i = 0; i < frames; ++i) {
    std::uint8_t* frame = transfer + i * kDeviceFrameSize;
    std::memset(frame, 0, kDeviceFrameSize);
    frame[6] = static_cast<std::uint8_t>(0x08 | (i % channels) << 4);  // length 8
    frame[7] = static_cast<std::uint8_t>(i << 5);
  }
  CanFrame out[kReadFrames];
  const std::uint32_t perChannel = frames / channels;
  for (auto _ : state) {
    StoreReceivedFrames(slot, transfer, frames * kDeviceFrameSize);
    for (std::uint32_t c = 0; c < channels; ++c) {
      if (VCI_Receive(KORLIN_DEVICE_TYPE, 0, c, out, kReadFrames, 0) != perChannel) {
        state.SkipWithError("frames lost");
      }
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
// 64-frame transfers of one channel and of both; one frame per transfer and
// per VCI_Receive.
BENCHMARK(BM_ReceivePath)
    ->ArgNames({"channels", "frames"})
    ->Args({1, 64})
    ->Args({2, 64})
    ->Args({1, 1});

}  // namespace
}  // namespace korlin

BENCHMARK_MAIN();

// SPDX-License-Identifier: MIT
// Calls of the fourteen exported functions with generated arguments, from
// one table: the soak's mixers and its wild thread, and the exports fuzz
// target, draw their calls from it. A call's arguments come from an
// ArgumentSource (a random engine, the fuzzer's input bytes) within a
// CallSpace: the arguments the contract allows and a running device takes
// without harm, or any value at all (indices outside the tables, reference
// types without a meaning, null pointers, arbitrary records). Every buffer
// is allocated exactly as large as the contract asks, so the sanitizers see
// any byte read or written beyond it.
#ifndef KORLIN_TESTS_SUPPORT_EXPORT_CALLS_H_
#define KORLIN_TESTS_SUPPORT_EXPORT_CALLS_H_

#include <cstdint>
#include <functional>
#include <vector>

namespace korlin::test {

// What one exchange and one frame batch may wait out: a write of up to
// 1000 ms and a reply wait of 1000 ms; a frame write and an acknowledgement
// wait of 2000 ms.
inline constexpr std::int64_t kExchangeMs = 2000;
inline constexpr std::int64_t kBatchMs = 3000;
inline constexpr std::int64_t kOpenMs = 2000;
inline constexpr std::int64_t kCloseMs = 2 * kExchangeMs + 1200 + 1000;

class ArgumentSource {
 public:
  virtual ~ArgumentSource() = default;
  // A value below n (n > 0).
  virtual std::uint32_t Pick(std::uint32_t n) = 0;
  // Any 32 bits.
  virtual std::uint32_t Word() = 0;
  std::uint8_t Byte() { return static_cast<std::uint8_t>(Pick(256)); }
};

enum class Export {
  kOpenDevice,
  kCloseDevice,
  kInitCAN,
  kReadBoardInfo,
  kReadErrInfo,
  kReadCANStatus,
  kGetReference,
  kSetReference,
  kGetReceiveNum,
  kClearBuffer,
  kStartCAN,
  kResetCAN,
  kTransmit,
  kReceive,
};

struct CallSpace {
  // Any value at all, rather than the contract's arguments that leave a
  // running device as it was (valid reference types, registers 13 and 14
  // for writes, memory blocks of up to 40 bytes, the tests' configuration,
  // small frames, no null pointers).
  bool anyValue = false;
  // VCI_OpenDevice and VCI_CloseDevice among the calls.
  bool openAndClose = false;
  // The longest wait of a VCI_Receive.
  std::uint32_t maxWaitMs = 0;
  // The channel index of a call on `device`: `command` when it talks to the
  // adapter, `disturbs` when it changes what the channel receives (resets,
  // configures, starts, clears or takes its frames, writes a register, sends).
  std::function<std::uint32_t(ArgumentSource& source, std::uint32_t device, bool command,
                              bool disturbs)>
      channel;
};

// One generated call, its arguments and buffers held until it has run.
struct ExportCall {
  Export function;
  const char* name;
  bool command;         // talks to the adapter under commandLock: may wait behind others
  std::int64_t ownMs;   // what its own time-outs allow
  std::uint32_t limit;  // the largest result it may return
  std::function<std::uint32_t()> run;
};

// A call of one of the exported functions on `device`, chosen and given its
// arguments by `source` within `space`.
ExportCall MakeExportCall(ArgumentSource& source, const CallSpace& space, std::uint32_t device);

}  // namespace korlin::test

#endif  // KORLIN_TESTS_SUPPORT_EXPORT_CALLS_H_

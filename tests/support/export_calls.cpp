// SPDX-License-Identifier: MIT

#include "tests/support/export_calls.h"

#include <algorithm>
#include <cstddef>
#include <memory>

#include "korlin.h"
#include "tests/support/test_records.h"

namespace korlin::test {
namespace {

// Records of exactly the size asked for (one where none are), zeroed.
template <typename T>
std::shared_ptr<T[]> Records(std::size_t n) {
  // The trailing parentheses zero every element, and the array form of shared_ptr frees with
  // delete[]. With a count of 0 there is still one element, so the pointer is null only where a
  // call is meant to pass null.
  return std::shared_ptr<T[]>(new T[std::max<std::size_t>(n, 1)]());
}

// Overwrites the records byte by byte, so T must be a plain type for which any byte pattern may be
// stored. It draws n * sizeof(T) bytes from the source, none for n = 0, and n must not exceed what
// Records was asked for.
template <typename T>
void Fill(ArgumentSource& source, T* records, std::size_t n) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(records);
  for (std::size_t i = 0; i < n * sizeof(T); ++i) bytes[i] = source.Byte();
}

// The arguments every call draws first, in this order: the device type, and
// whether its pointer is null.
struct Common {
  std::uint32_t type;
  bool null;
};

// Without anyValue this draws nothing and gives the real device type with a usable pointer. With
// it, the type is drawn before the null choice in a statement of its own, which keeps the order of
// draws fixed: the same source values give the same call.
Common Draw(ArgumentSource& source, const CallSpace& space) {
  if (!space.anyValue) return {KORLIN_DEVICE_TYPE, false};
  const std::uint32_t type = source.Pick(2) == 0 ? KORLIN_DEVICE_TYPE : source.Word();
  return {type, source.Pick(4) == 0};
}

// The result owns nothing. It stays valid because the closure that calls this holds its own copy
// of the shared_ptr for as long as it exists.
template <typename T>
T* Pointer(const std::shared_ptr<T[]>& records, bool null) {
  return null ? nullptr : records.get();
}

// Reference types: the four with a meaning first, then some without.
constexpr std::uint32_t kReferenceTypes[] = {KORLIN_REF_REGISTER,
                                             KORLIN_REF_BUS_STATISTICS,
                                             KORLIN_REF_MEMORY,
                                             KORLIN_REF_STATUS_FRAME,
                                             0,
                                             2,
                                             21,
                                             0xFFFFFFFF};

// Pick(n) gives a value below n, which the indexing here relies on. Pick(8) must match the length
// of kReferenceTypes, and Pick(4) reaches only its first four entries, so reordering or extending
// that array means changing these numbers too. Outside anyValue, a set is limited to register and
// memory.
std::uint32_t ReferenceType(ArgumentSource& source, const CallSpace& space, bool set) {
  if (space.anyValue) return kReferenceTypes[source.Pick(8)];
  return set ? (source.Pick(2) == 0 ? KORLIN_REF_REGISTER : KORLIN_REF_MEMORY)
             : kReferenceTypes[source.Pick(4)];
}

// Returns string literals, so the name outlives every call object that carries it.
const char* ReferenceName(std::uint32_t type, bool set) {
  switch (type) {
    case KORLIN_REF_REGISTER:
      return set ? "SetReference(register)" : "GetReference(register)";
    case KORLIN_REF_BUS_STATISTICS:
      return set ? "SetReference(statistics)" : "GetReference(statistics)";
    case KORLIN_REF_MEMORY:
      return set ? "SetReference(memory)" : "GetReference(memory)";
    case KORLIN_REF_STATUS_FRAME:
      return set ? "SetReference(status frame)" : "GetReference(status frame)";
    default:
      return set ? "SetReference(other)" : "GetReference(other)";
  }
}

// A reference call: the buffer its type asks for, a memory block's header
// filled in.
ExportCall Reference(ArgumentSource& source, const CallSpace& space, std::uint32_t d, bool set) {
  // Type comes before channel because the channel choice depends on it: whether the call is a
  // command, and whether it writes a register. Reading statistics counts as a command, while
  // setting them, the status frame and unknown types do not and get no exchange time.
  const Common c = Draw(source, space);
  const std::uint32_t type = ReferenceType(source, space, set);
  const bool command = type == KORLIN_REF_REGISTER || type == KORLIN_REF_MEMORY ||
                       (type == KORLIN_REF_BUS_STATISTICS && !set);
  // A register write changes the controller; nothing else here does.
  const std::uint32_t ch = space.channel(source, d, command, set && type == KORLIN_REF_REGISTER);
  // Address and length are drawn for every type, though only memory uses them, so the draws up to
  // the buffer do not shift with the type. Length runs from 0 to 511 with anyValue and from 0 to
  // 40 otherwise.
  const std::uint32_t address = source.Pick(0x10000);
  const std::uint32_t length = source.Pick(space.anyValue ? 512 : 41);
  std::size_t size = 1;
  std::int64_t ownMs = command ? kExchangeMs : 0;
  if (type == KORLIN_REF_REGISTER) size = set ? 2 : 1;
  if (type == KORLIN_REF_BUS_STATISTICS) size = 2;
  if (type == KORLIN_REF_STATUS_FRAME) size = sizeof(CanFrame);
  if (type == KORLIN_REF_MEMORY) {
    // A write needs the 4 header bytes plus the data; a read uses one buffer for both, so it needs
    // the larger. Length 20 gives 24 bytes for a write and 20 for a read, while length 2 gives 4
    // for a read.
    size = set ? 4 + length : std::max<std::size_t>(4, length);
    // Counts blocks of eight bytes, rounded up, and two exchanges a block for a write. Length 20
    // makes 3 blocks: 3 exchanges to read, 6 to write. Length 0 gives 0, replacing the single
    // exchange set above.
    ownMs = (set ? 2 : 1) * ((length + 7) / 8) * kExchangeMs;
  }
  auto buffer = Records<std::uint8_t>(size);
  if (space.anyValue) Fill(source, buffer.get(), size);
  if (type == KORLIN_REF_REGISTER && !space.anyValue) {
    // Reads of any register; writes of the warning limit and the RX error
    // counter only, which leave the controller running.
    buffer[0] = static_cast<std::uint8_t>(set ? 13 + source.Pick(2) : source.Pick(32));
    if (set) buffer[1] = source.Byte();
  }
  // The header must be written after the random fill: a random length left in bytes 2 and 3 could
  // exceed the buffer allocated for `length`. Both fields are low byte first, so address 0x1234
  // with length 300 (0x012C) becomes 34 12 2C 01.
  if (type == KORLIN_REF_MEMORY) {
    buffer[0] = static_cast<std::uint8_t>(address);
    buffer[1] = static_cast<std::uint8_t>(address >> 8);
    buffer[2] = static_cast<std::uint8_t>(length);
    buffer[3] = static_cast<std::uint8_t>(length >> 8);
    // With anyValue the data was already filled above. Here only the bytes after the header are
    // drawn, which leaves the header intact.
    if (set && !space.anyValue) Fill(source, buffer.get() + 4, length);
  }
  const Export function = set ? Export::kSetReference : Export::kGetReference;
  return {function, ReferenceName(type, set), command, ownMs, 1, [=] {
            return set ? VCI_SetReference(c.type, d, ch, type, Pointer(buffer, c.null))
                       : VCI_GetReference(c.type, d, ch, type, Pointer(buffer, c.null));
          }};
}

// One row a function: its call with arguments drawn from the source.
using Maker = ExportCall (*)(ArgumentSource& source, const CallSpace& space, std::uint32_t d);

// The position of a row matters only for the first two, which MakeExportCall skips by index. Rows
// are lambdas without captures, as conversion to a function pointer requires, so all they need
// comes in through their parameters. Each returned closure captures by value, because the row's
// locals are gone by the time it runs.
constexpr Maker kTable[] = {
    // VCI_OpenDevice and VCI_CloseDevice first: a space without them skips them.
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      const std::uint32_t reserved = space.anyValue ? source.Word() : 0;
      return {Export::kOpenDevice, "OpenDevice", false, kOpenMs, 1, [=] {
                return VCI_OpenDevice(c.type, d, reserved);
              }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      return {Export::kCloseDevice,
              "CloseDevice",
              true,
              kCloseMs,
              1,
              [=] { return VCI_CloseDevice(c.type, d); }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      // The third argument is true exactly where the row also marks its call as a command; keep
      // the two in step when changing a row.
      const std::uint32_t ch = space.channel(source, d, true, true);
      auto config = Records<ChannelConfig>(1);
      if (space.anyValue) {
        Fill(source, config.get(), 1);
      } else {
        config[0] = TestConfig();
      }
      return {Export::kInitCAN,
              "InitCAN",
              true,
              7 * kExchangeMs,
              1,
              [=] { return VCI_InitCAN(c.type, d, ch, Pointer(config, c.null)); }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      auto info = Records<BoardInfo>(1);
      return {Export::kReadBoardInfo, "ReadBoardInfo", true, 5 * kExchangeMs, 1, [=] {
                return VCI_ReadBoardInfo(c.type, d, Pointer(info, c.null));
              }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      // One outcome in four asks for the device's own error record, and then no channel is drawn
      // at all.
      const std::uint32_t record =
          source.Pick(4) == 0 ? KORLIN_DEVICE_ERROR : space.channel(source, d, false, false);
      auto error = Records<ErrorInfo>(1);
      return {Export::kReadErrInfo, "ReadErrInfo", false, 0, 1, [=] {
                return VCI_ReadErrInfo(c.type, d, record, Pointer(error, c.null));
              }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      const std::uint32_t ch = space.channel(source, d, true, false);
      auto status = Records<ChannelStatus>(1);
      return {Export::kReadCANStatus, "ReadCANStatus", true, 8 * kExchangeMs, 1, [=] {
                return VCI_ReadCANStatus(c.type, d, ch, Pointer(status, c.null));
              }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) {
      return Reference(source, space, d, /*set=*/false);
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) {
      return Reference(source, space, d, /*set=*/true);
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      const std::uint32_t ch = space.channel(source, d, false, false);
      return {Export::kGetReceiveNum, "GetReceiveNum", false, 0, 0xFFFFFFFF, [=] {
                return VCI_GetReceiveNum(c.type, d, ch);
              }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      // Not a command, so it carries no exchange time, yet it is still marked as changing
      // something on the channel. Receive passes the same pair.
      const std::uint32_t ch = space.channel(source, d, false, true);
      return {Export::kClearBuffer,
              "ClearBuffer",
              false,
              0,
              1,
              [=] { return VCI_ClearBuffer(c.type, d, ch); }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      const std::uint32_t ch = space.channel(source, d, true, true);
      return {Export::kStartCAN, "StartCAN", true,
              kExchangeMs,       1,          [=] { return VCI_StartCAN(c.type, d, ch); }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      const std::uint32_t ch = space.channel(source, d, true, true);
      return {Export::kResetCAN, "ResetCAN", true,
              kExchangeMs,       1,          [=] { return VCI_ResetCAN(c.type, d, ch); }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      const std::uint32_t ch = space.channel(source, d, true, true);
      // From 0 to 9 frames with anyValue, from 1 to 7 otherwise. A count of 0 still comes with a
      // one-frame buffer.
      const std::uint32_t count = space.anyValue ? source.Pick(10) : 1 + source.Pick(7);
      auto frames = Records<CanFrame>(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        if (space.anyValue) {
          Fill(source, &frames[i], 1);
        } else {
          // The id carries the device index, so device 2 sends 0x302. The two data bytes stay zero
          // from Records.
          frames[i].canId = 0x300 + d;
          frames[i].length = 2;
        }
      }
      // Time is allowed per batch of three frames, rounded up: 7 frames make 3 batches, 3 make 1,
      // and 0 make none.
      return {Export::kTransmit, "Transmit", true, ((count + 2) / 3) * kBatchMs, count, [=] {
                return VCI_Transmit(c.type, d, ch, Pointer(frames, c.null), count);
              }};
    },
    [](ArgumentSource& source, const CallSpace& space, std::uint32_t d) -> ExportCall {
      const Common c = Draw(source, space);
      const std::uint32_t ch = space.channel(source, d, false, true);
      const std::uint32_t count = space.anyValue ? source.Pick(70) : 1 + source.Pick(16);
      // The + 1 makes maxWaitMs itself a possible wait. The same value is passed on as the call's
      // own time, since the call may block that long.
      const std::uint32_t wait = source.Pick(space.maxWaitMs + 1);
      auto frames = Records<CanFrame>(count);
      return {Export::kReceive, "Receive", false, wait, count, [=] {
                return VCI_Receive(c.type, d, ch, Pointer(frames, c.null), count, wait);
              }};
    },
};

}  // namespace

// Only builds the call; nothing reaches the library until the returned closure is run. Without
// openAndClose the pick covers the 12 rows from index 2 on, so a pick of 0 gives InitCAN and 11
// gives Receive. A row added at the end of the table is included through std::size.
ExportCall MakeExportCall(ArgumentSource& source, const CallSpace& space, std::uint32_t device) {
  constexpr std::uint32_t kRows = std::size(kTable);
  const std::uint32_t first = space.openAndClose ? 0 : 2;
  return kTable[first + source.Pick(kRows - first)](source, space, device);
}

}  // namespace korlin::test

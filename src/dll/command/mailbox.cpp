// SPDX-License-Identifier: MIT

#include "dll/command/mailbox.h"

#include <cstring>

#include "dll/transport/overlapped_transfer.h"
#include "dll/transport/write_pipe.h"

namespace korlin {
namespace {

// The barriers of the ledger: board queries change nothing and are answered
// at once.
constexpr std::uint8_t kBarrierQueries[] = {kReadFirmwareVersion, kReadHardwareVersion,
                                            kReadChannelCount, kReadSerialNumber,
                                            kReadHardwareType};

// The kind of event a successful reply signals, by command code; -1: the
// reply is discarded.
int RouteFor(std::uint8_t code) {
  switch (code) {
    case kReadHardwareVersion:
    case kReadFirmwareVersion:
    case kReadChannelCount:
    case kReadSerialNumber:
    case kReadHardwareType:
      return kBoardReply;
    case kSetBitTiming:
    case kSetAcceptanceFilter:
      return kFilterReply;
    case kReadBusStatistics:
      return kStatisticsReply;
    case kReadMemory:
      return kMemoryReadReply;
    case kWriteMemory:
      return kMemoryWriteReply;
    case kWriteRegister:
      return kRegisterWriteReply;
    case kReadRegister:
      return kRegisterReply;
    case kStartChannel:
      return kStartReply;
    case kResetChannel:
      return kResetReply;
    case kUnsentCommand:
      return kUnsentCommandReply;
    default:
      return -1;
  }
}

void Signal(DeviceSlot& slot, ReplyEvent k) { platform::SetEvent(slot.replyEvent[k].Get()); }

// One read of the response pipe into `packet`, cleared first so that a short
// packet never carries bytes of an earlier one. Returns the bytes read; 0
// after a failed or empty read (followed by a 1 ms pause) and after a stop.
std::uint32_t ReadResponse(DeviceSlot& slot, std::uint8_t (&packet)[kReplySize]) {
  std::memset(packet, 0, sizeof packet);
  const TransferResult read = ReadUntilStopped(slot.pipe[kResponsePipe].Get(), packet, kReplySize,
                                               slot.dispatcherOverlapped, slot.dispatching);
  // A longer message still brings its first 16 bytes, the whole of a reply.
  const bool moved = read.end == TransferEnd::kMoved || read.end == TransferEnd::kTruncated;
  const std::uint32_t count = moved ? read.count : 0;
  if (count == 0 && slot.dispatching.load() != 0) platform::Sleep(1);
  return count;
}

// Reads and files packets until a close (once its resets have been
// answered) or a loss asks it to end.
std::uint32_t ResponseDispatcher(void* argument) {
  DeviceSlot& slot = *static_cast<DeviceSlot*>(argument);
  std::uint8_t packet[kReplySize];
  while (slot.dispatching.load() != 0) {
    if (ReadResponse(slot, packet) >= 2) DispatchReply(slot, packet);
  }
  return 0;
}

// The copy of a filed reply for the kinds that hand one out.
void CopyFiled(DeviceSlot& slot, ReplyEvent k, std::uint8_t* reply)
    KORLIN_REQUIRES(slot.mailboxLock) {
  if (reply == nullptr) return;
  switch (k) {
    case kAckChannel0:
    case kAckChannel1:
    case kRegisterReply:
    case kBoardReply:
    case kStatisticsReply:
    case kMemoryReadReply:
    case kMemoryWriteReply:
      std::memcpy(reply, slot.replySlot[k], kReplySize);
      break;
    default:
      break;
  }
}

// One packet out and its own answer back (reply_ledger.h).
Exchange ExchangeOnce(DeviceSlot& slot, const CommandPacket& packet, ReplyEvent k,
                      std::uint8_t* reply) KORLIN_REQUIRES(slot.commandLock) {
  // A device that is not open (or lost) has no command pipe: nothing goes
  // out, so no reply is owed.
  const platform::Handle pipe = slot.pipe[kCommandPipe].Get();
  if (!platform::IsValid(pipe)) return Exchange::kNotWritten;
  // Only the dispatcher signals, and only an answer: a signal left over
  // from an answer that came as its exchange was giving up goes first.
  ForgetReply(slot, k);
  {
    platform::LockGuard guard(slot.mailboxLock);
    slot.ledger.Expect(packet.bytes[1]);
  }
  const bool written =
      WritePipe(pipe, slot.writeEvent.Get(), packet.bytes, packet.length, kWriteTimeoutMs) != 0;
  // A write that timed out may still have reached the adapter: its reply
  // is then owed like any other.
  if (written) platform::WaitFor(slot.replyEvent[k].Get(), kReplyTimeoutMs);
  platform::LockGuard guard(slot.mailboxLock);
  const ReplyLedger::Ending ending = slot.ledger.Finish();
  if (!written) return Exchange::kNotWritten;
  if (ending != ReplyLedger::Ending::kAnswered) return Exchange::kUnanswered;
  CopyFiled(slot, k, reply);
  return Exchange::kAnswered;
}

}  // namespace

void DispatchReply(DeviceSlot& slot, const std::uint8_t (&packet)[kReplySize]) {
  if (packet[0] == kAckMarker) {
    const std::uint8_t channel = packet[1];
    if (channel >= kChannelCount) return;
    {
      platform::LockGuard guard(slot.mailboxLock);
      std::memcpy(slot.replySlot[AckReplyFor(channel)], packet, kReplySize);
    }
    Signal(slot, AckReplyFor(channel));
    return;
  }
  const int event = RouteFor(packet[1]);
  if (event < 0) return;
  {
    platform::LockGuard guard(slot.mailboxLock);
    const bool success = (packet[2] & kReplySuccess) != 0;
    // A refusal answers its exchange, which then runs out its wait.
    if (slot.ledger.File(packet[1], success) != ReplyLedger::Filing::kAnswer) return;
    std::memcpy(slot.replySlot[event], packet, kReplySize);
    // Signalled before the lock is let go: an exchange whose wait ran out
    // as its answer came finds the signal along with the answer, and the
    // next exchange's ForgetReply clears it. Signalled after, it could end
    // the next exchange's wait before that one's answer came. The wake-up
    // itself waits until the lock is let go.
    platform::SetEventDeferringWake(slot.replyEvent[event].Get());
  }
  platform::WakeDeferred();
}

void StartDispatcher(DeviceSlot& slot) {
  for (auto& event : slot.replyEvent) event.Reset(platform::NewEvent(/*manualReset=*/false));
  slot.writeEvent.Reset(platform::NewEvent(/*manualReset=*/true));
  RenewRecord(slot.dispatcherOverlapped, slot.dispatcherEvent);
  slot.dispatching.store(1);
  slot.dispatcherThread.Reset(
      platform::StartThread(ResponseDispatcher, &slot, platform::ThreadPriority::kNormal));
}

void RequestDispatcherStop(DeviceSlot& slot) {
  slot.dispatching.store(0);
  platform::StopReading(slot.pipe[kResponsePipe].Get(), &slot.dispatcherOverlapped);
}

void StopDispatcher(DeviceSlot& slot) {
  const platform::UniqueHandle thread(slot.dispatcherThread.Release());
  if (!thread.Valid()) return;
  RequestDispatcherStop(slot);
  // The thread still uses the events and the record: release nothing before
  // it has ended, however long past the usual 1200 ms that takes.
  if (platform::WaitFor(thread.Get(), kDispatcherStopMs) == platform::WaitResult::kTimeout) {
    platform::WaitFor(thread.Get(), platform::kInfinite);
  }
  {
    // A command or transmit of another thread may still wait on these.
    platform::LockGuard guard(slot.commandLock);
    for (auto& event : slot.replyEvent) event.Reset();
    slot.writeEvent.Reset();
  }
  ReleaseRecord(slot.dispatcherOverlapped, slot.dispatcherEvent);
}

bool AwaitReply(DeviceSlot& slot, ReplyEvent k, std::uint8_t* reply, std::uint32_t timeoutMs) {
  if (platform::WaitFor(slot.replyEvent[k].Get(), timeoutMs) != platform::WaitResult::kSignalled) {
    return false;
  }
  platform::LockGuard guard(slot.mailboxLock);
  CopyFiled(slot, k, reply);
  return true;
}

void ForgetReply(DeviceSlot& slot, ReplyEvent k) { platform::ResetEvent(slot.replyEvent[k].Get()); }

Exchange ExchangeCommandFor(DeviceSlot& slot, const CommandPacket& packet, ReplyEvent k,
                            std::uint8_t* reply) {
  std::uint8_t barrier = 0;
  {
    platform::LockGuard guard(slot.mailboxLock);
    if (slot.ledger.Owes(packet.bytes[1])) {
      barrier = slot.ledger.BarrierFor(packet.bytes[1], kBarrierQueries);
    }
  }
  // Its answer, coming after every reply still owed, settles the ledger.
  // With every board query owed as well, the packet goes out all the same:
  // the count still keeps a late reply from answering it.
  if (barrier != 0) {
    const Exchange settled =
        ExchangeOnce(slot, MakeQuery(static_cast<CommandCode>(barrier)), kBoardReply, nullptr);
    if (settled != Exchange::kAnswered) return settled;
  }
  return ExchangeOnce(slot, packet, k, reply);
}

bool ExchangeCommand(DeviceSlot& slot, const CommandPacket& packet, ReplyEvent k,
                     std::uint8_t* reply) {
  return ExchangeCommandFor(slot, packet, k, reply) == Exchange::kAnswered;
}

bool LockedExchange(DeviceSlot& slot, const CommandPacket& packet, ReplyEvent k,
                    std::uint8_t* reply, std::uint32_t failureRecord) {
  bool ok;
  {
    platform::LockGuard guard(slot.commandLock);
    ok = ExchangeCommand(slot, packet, k, reply);
  }
  if (!ok) RecordCommandFailed(slot, failureRecord);
  return ok;
}

}  // namespace korlin

#include "dll/command/mailbox.h"

#include <chrono>
#include <cstring>

#include "dll/transport/overlapped_transfer.h"
#include "dll/transport/write_pipe.h"

namespace korlin {
namespace {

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

// Whether the reply filed for kind k answers `code`, and its copy into
// `reply` for the kinds that hand one out.
bool TakeReply(DeviceSlot& slot, ReplyEvent k, int code, std::uint8_t* reply) {
  platform::LockGuard guard(slot.mailboxLock);
  const std::uint8_t* filed = slot.replySlot[k];
  if (code >= 0 && filed[1] != code) return false;
  if (reply == nullptr) return true;
  switch (k) {
    case kAckChannel0:
    case kAckChannel1:
    case kRegisterReply:
    case kBoardReply:
    case kStatisticsReply:
    case kMemoryReadReply:
    case kMemoryWriteReply:
      std::memcpy(reply, filed, kReplySize);
      break;
    default:
      break;
  }
  return true;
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
  if ((packet[2] & kReplySuccess) == 0) return;
  const int event = RouteFor(packet[1]);
  if (event < 0) return;
  {
    // Every kind keeps its reply, so that its sender can check the code.
    platform::LockGuard guard(slot.mailboxLock);
    std::memcpy(slot.replySlot[event], packet, kReplySize);
  }
  Signal(slot, static_cast<ReplyEvent>(event));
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

bool AwaitReplyTo(DeviceSlot& slot, ReplyEvent k, int code, std::uint8_t* reply,
                  std::uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (std::uint32_t left = timeoutMs;;) {
    if (platform::WaitFor(slot.replyEvent[k].Get(), left) != platform::WaitResult::kSignalled) {
      return false;
    }
    if (TakeReply(slot, k, code, reply)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    left = static_cast<std::uint32_t>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
  }
}

bool AwaitReply(DeviceSlot& slot, ReplyEvent k, std::uint8_t* reply, std::uint32_t timeoutMs) {
  return AwaitReplyTo(slot, k, /*code=*/-1, reply, timeoutMs);
}

void ForgetReply(DeviceSlot& slot, ReplyEvent k) { platform::ResetEvent(slot.replyEvent[k].Get()); }

bool WriteCommand(DeviceSlot& slot, const CommandPacket& packet, ReplyEvent k) {
  ForgetReply(slot, k);
  return WritePipe(slot.pipe[kCommandPipe].Get(), slot.writeEvent.Get(), packet.bytes,
                   packet.length, kWriteTimeoutMs) != 0;
}

bool ExchangeCommand(DeviceSlot& slot, const CommandPacket& packet, ReplyEvent k,
                     std::uint8_t* reply) {
  // A reply left over from an earlier exchange that gave up is not this
  // one's: only a reply signalled after the write, to this command's code,
  // answers it.
  return WriteCommand(slot, packet, k) &&
         AwaitReplyTo(slot, k, packet.bytes[1], reply, kReplyTimeoutMs);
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

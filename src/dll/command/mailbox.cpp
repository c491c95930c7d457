#include "command/mailbox.h"

#include <cstring>

#include "transport/overlapped_transfer.h"
#include "transport/write_pipe.h"

namespace korlin {
namespace {

struct Route {
  std::int8_t event;  // -1: discarded
  bool copied;
};

// Where a successful reply goes, by command code.
Route RouteFor(std::uint8_t code) {
  switch (code) {
    case kReadHardwareVersion:
    case kReadFirmwareVersion:
    case kReadChannelCount:
    case kReadSerialNumber:
    case kReadHardwareType:
      return {kBoardReply, true};
    case kSetBitTiming:
    case kSetAcceptanceFilter:
      return {kFilterReply, false};
    case kReadBusStatistics:
      return {kStatisticsReply, true};
    case kReadMemory:
      return {kMemoryReadReply, true};
    case kWriteMemory:
      return {kMemoryWriteReply, true};
    case kWriteRegister:
      return {kRegisterWriteReply, false};
    case kReadRegister:
      return {kRegisterReply, true};
    case kStartChannel:
      return {kStartReply, false};
    case kResetChannel:
      return {kResetReply, false};
    case 17:
      return {9, false};
    default:
      return {-1, false};
  }
}

void Signal(DeviceSlot& slot, std::uint32_t k) { platform::SetEvent(slot.replyEvent[k].load()); }

// One read of the response pipe into `packet`, cleared first so that a short
// packet never carries bytes of an earlier one. Returns the bytes read; 0
// after a failed or empty read, which is followed by a 1 ms pause.
std::uint32_t ReadResponse(DeviceSlot& slot, std::uint8_t (&packet)[kReplySize]) {
  std::memset(packet, 0, sizeof packet);
  const TransferResult read = ReadOverlapped(slot.pipe[kResponsePipe].load(), packet, kReplySize,
                                             slot.dispatcherOverlapped, platform::kInfinite);
  // A longer message still brings its first 16 bytes, the whole of a reply.
  const bool moved = read.end == TransferEnd::kMoved || read.end == TransferEnd::kTruncated;
  const std::uint32_t count = moved ? read.count : 0;
  if (count == 0) platform::Sleep(1);
  return count;
}

// Reads and files packets until the device stops. A close clears `running`
// and then resets channel 0: the dispatcher ends after the packet of the read
// that was under way when `running` went to 0, normally that reset's reply.
// When the stop comes after a read has ended (between a reply and the next
// read), the next read is still made, so the reset's reply is not lost.
std::uint32_t ResponseDispatcher(void* argument) {
  DeviceSlot& slot = *static_cast<DeviceSlot*>(argument);
  std::uint8_t packet[kReplySize];
  for (;;) {
    const std::uint32_t count = ReadResponse(slot, packet);
    if (count < 2) {
      if (slot.running.load() == 0) return 0;
      continue;
    }
    const bool last = slot.running.load() == 0;
    DispatchReply(slot, packet);
    if (last) return 0;
  }
}

}  // namespace

void DispatchReply(DeviceSlot& slot, const std::uint8_t (&packet)[kReplySize]) {
  if (packet[0] == kAckMarker) {
    const std::uint8_t channel = packet[1];
    if (channel >= kChannelCount) return;
    {
      std::lock_guard<std::mutex> guard(slot.mailboxLock);
      std::memcpy(slot.ackSlot[channel], packet, kReplySize);
    }
    Signal(slot, kAckChannel0 + channel);
    return;
  }
  if ((packet[2] & kReplySuccess) == 0) return;
  const Route route = RouteFor(packet[1]);
  if (route.event < 0) return;
  if (route.copied) {
    std::lock_guard<std::mutex> guard(slot.mailboxLock);
    std::memcpy(slot.replySlot, packet, kReplySize);
  }
  Signal(slot, static_cast<std::uint32_t>(route.event));
}

void StartDispatcher(DeviceSlot& slot) {
  for (auto& event : slot.replyEvent) event.store(platform::NewEvent(/*manualReset=*/false));
  slot.writeEvent.store(platform::NewEvent(/*manualReset=*/true));
  slot.dispatcherOverlapped = platform::Overlapped{};
  slot.dispatcherOverlapped.event = platform::NewEvent(/*manualReset=*/true);
  slot.dispatcherThread.store(
      platform::StartThread(ResponseDispatcher, &slot, platform::ThreadPriority::kNormal));
}

void StopDispatcher(DeviceSlot& slot) {
  const platform::Handle thread = slot.dispatcherThread.exchange(platform::kNoHandle);
  if (thread == platform::kNoHandle) return;
  platform::SetEvent(slot.dispatcherOverlapped.event);
  // The thread still uses the events and the record: release nothing before
  // it has ended, however long past the usual 1200 ms that takes.
  if (platform::WaitFor(thread, kDispatcherStopMs) == platform::WaitResult::kTimeout) {
    platform::WaitFor(thread, platform::kInfinite);
  }
  platform::CloseHandle(thread);
  for (auto& event : slot.replyEvent) platform::CloseHandle(event.exchange(platform::kNoHandle));
  platform::CloseHandle(slot.writeEvent.exchange(platform::kNoHandle));
  platform::CloseHandle(slot.dispatcherOverlapped.event);
  slot.dispatcherOverlapped.event = platform::kNoHandle;
}

int AwaitReply(DeviceSlot& slot, std::uint32_t k, std::uint8_t* reply, std::uint32_t timeoutMs) {
  if (platform::WaitFor(slot.replyEvent[k].load(), timeoutMs) != platform::WaitResult::kSignalled) {
    return 0;
  }
  if (reply == nullptr) return 1;
  std::lock_guard<std::mutex> guard(slot.mailboxLock);
  switch (k) {
    case kAckChannel0:
    case kAckChannel0 + 1:
      std::memcpy(reply, slot.ackSlot[k - kAckChannel0], kReplySize);
      break;
    case kRegisterReply:
    case kBoardReply:
    case kStatisticsReply:
    case kMemoryReadReply:
    case kMemoryWriteReply:
      std::memcpy(reply, slot.replySlot, kReplySize);
      break;
    default:
      break;
  }
  return 1;
}

int ExchangeCommand(DeviceSlot& slot, const CommandPacket& packet, std::uint32_t k,
                    std::uint8_t* reply) {
  if (WritePipe(slot.pipe[kCommandPipe].load(), slot.writeEvent.load(), packet.bytes, packet.length,
                kWriteTimeoutMs) == 0) {
    return 0;
  }
  return AwaitReply(slot, k, reply, kReplyTimeoutMs);
}

int LockedExchange(DeviceSlot& slot, const CommandPacket& packet, std::uint32_t k,
                   std::uint8_t* reply, ErrorInfo* failureRecord) {
  int ok;
  {
    platform::LockGuard guard(slot.commandLock);
    ok = ExchangeCommand(slot, packet, k, reply);
  }
  if (!ok && failureRecord != nullptr) RecordCommandFailed(slot, *failureRecord);
  return ok;
}

}  // namespace korlin

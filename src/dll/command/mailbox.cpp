#include "command/mailbox.h"

#include <cstring>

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

// The dispatcher's packet buffer is cleared before every read, so a short
// packet never carries bytes of an earlier one. The first read is made even
// when a close has already cleared `running`: a close right after the open
// then still gets the reply to its channel-0 reset.
std::uint32_t ResponseDispatcher(void* argument) {
  DeviceSlot& slot = *static_cast<DeviceSlot*>(argument);
  std::uint8_t packet[kReplySize];
  platform::Overlapped& overlapped = slot.dispatcherOverlapped;

  do {
    platform::ResetEvent(overlapped.event);
    std::memset(packet, 0, sizeof packet);
    std::uint32_t count = 0;
    const platform::Handle pipe = slot.pipe[kResponsePipe].load();

    switch (platform::ReadFile(pipe, packet, kReplySize, &count, &overlapped)) {
      case platform::IoStart::kCompleted:
        break;
      case platform::IoStart::kFailed:
        platform::Sleep(1);
        continue;
      case platform::IoStart::kPending:
        if (platform::WaitFor(overlapped.event, platform::kInfinite) ==
            platform::WaitResult::kSignalled) {
          if (!platform::GetOverlappedResult(pipe, &overlapped, &count, /*wait=*/false)) {
            // Woken while the read is still under way (a stop): end it before
            // the record is used again.
            if (platform::LastError() == platform::kErrorIoIncomplete) {
              platform::CancelIo(pipe);
              platform::GetOverlappedResult(pipe, &overlapped, &count, /*wait=*/true);
            }
            count = 0;
          }
        } else {
          platform::CancelIo(pipe);
          platform::GetOverlappedResult(pipe, &overlapped, &count, /*wait=*/true);
          count = 0;
        }
        if (count == 0) {
          platform::Sleep(1);
          continue;
        }
        break;
    }
    if (count < 2) continue;
    DispatchReply(slot, packet);
  } while (slot.running.load() != 0);
  return 0;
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
  if (WritePipe(slot.pipe[kCommandPipe].load(), packet.bytes, packet.length, kWriteTimeoutMs) == 0) {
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

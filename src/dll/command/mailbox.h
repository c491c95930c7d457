// The reply mailbox: one ResponseDispatcher thread per open device reads the
// response pipe without pause and files each 16-byte packet into the slot's
// reply slot or acknowledgement slots, then signals the event of its kind.
#ifndef KORLIN_COMMAND_MAILBOX_H_
#define KORLIN_COMMAND_MAILBOX_H_

#include <cstdint>

#include "command/packets.h"
#include "device_table.h"

namespace korlin {

constexpr std::uint32_t kReplyTimeoutMs = 1000;
constexpr std::uint32_t kAckTimeoutMs = 2000;
constexpr std::uint32_t kDispatcherStopMs = 1200;

// Creates the reply events and the write event and starts the dispatcher.
// `running` is 1 already.
void StartDispatcher(DeviceSlot& slot);

// Wakes the dispatcher and releases its thread, the reply events and the
// write event once it has ended (after `running` became 0 and the pipes were
// closed). Also used before an open to release what a lost device left
// behind. Does nothing when the dispatcher was never started.
void StopDispatcher(DeviceSlot& slot);

// Files one packet read from the response pipe (at least 2 bytes were read;
// the bytes beyond the read are zero).
void DispatchReply(DeviceSlot& slot, const std::uint8_t (&packet)[kReplySize]);

// Waits up to timeoutMs for reply event k and copies the packet of its kind
// into `reply` (acknowledgements, copied replies; others leave it as it is).
// 1 when signalled in time, 0 otherwise.
int AwaitReply(DeviceSlot& slot, std::uint32_t k, std::uint8_t* reply, std::uint32_t timeoutMs);

// Writes the packet to the command pipe and awaits reply event k. The caller
// holds commandLock. 1 on success, 0 when not written or not answered.
int ExchangeCommand(DeviceSlot& slot, const CommandPacket& packet, std::uint32_t k,
                    std::uint8_t* reply);

// One exchange under commandLock; on failure CommandFailed goes into
// `failureRecord` (when there is one). The pattern of every single-exchange
// command.
int LockedExchange(DeviceSlot& slot, const CommandPacket& packet, std::uint32_t k,
                   std::uint8_t* reply, ErrorInfo* failureRecord);

}  // namespace korlin

#endif  // KORLIN_COMMAND_MAILBOX_H_

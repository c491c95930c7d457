// SPDX-License-Identifier: MIT
// The reply mailbox: one ResponseDispatcher thread per open device reads the
// response pipe without pause and files each 16-byte packet into the slot's
// reply slot or acknowledgement slots, then signals the event of its kind.
#ifndef KORLIN_COMMAND_MAILBOX_H_
#define KORLIN_COMMAND_MAILBOX_H_

#include <cstdint>

#include "dll/base/device_table.h"
#include "dll/command/packets.h"

namespace korlin {

constexpr std::uint32_t kReplyTimeoutMs = 1000;
constexpr std::uint32_t kAckTimeoutMs = 2000;
constexpr std::uint32_t kDispatcherStopMs = 1200;

// Creates the reply events and the write event and starts the dispatcher, which runs until it is
// asked to stop (so a close's resets are still answered).
void StartDispatcher(DeviceSlot& slot);

// Asks the dispatcher to end and wakes it; returns at once. Any thread, while
// the dispatcher's events are held.
void RequestDispatcherStop(DeviceSlot& slot);

// Asks the dispatcher to end, waits until it has (however long past the usual
// 1200 ms that takes) and releases its thread and events (the reply events
// and the write event under commandLock, once no exchange uses them). Does nothing when
// no dispatcher was started since the last stop.
void StopDispatcher(DeviceSlot& slot) KORLIN_EXCLUDES(slot.commandLock);

// Files one packet read from the response pipe (at least 2 bytes were read;
// the bytes beyond the read are zero).
void DispatchReply(DeviceSlot& slot, const std::uint8_t (&packet)[kReplySize]);

// Waits up to timeoutMs for reply event k and copies the packet of its kind
// into `reply` (acknowledgements, copied replies; others leave it as it is).
// True when signalled in time. Transmit's wait for an acknowledgement.
bool AwaitReply(DeviceSlot& slot, ReplyEvent k, std::uint8_t* reply, std::uint32_t timeoutMs);

// Clears a signal of reply event k left by a reply nobody waited for, before
// a batch whose acknowledgement comes on k is written. The caller holds
// commandLock.
void ForgetReply(DeviceSlot& slot, ReplyEvent k) KORLIN_REQUIRES(slot.commandLock);

enum class Exchange { kAnswered, kUnanswered, kNotWritten };

// Writes the packet to the command pipe and waits up to 1000 ms for its
// answer on reply event k, copied into `reply` for the kinds that hand one
// out. Only the reply to this very packet answers it (reply_ledger.h): a
// reply to an earlier exchange that gave up never does, and when such a
// reply of this code may still come, a barrier exchange goes first. The
// caller holds commandLock.
Exchange ExchangeCommandFor(DeviceSlot& slot, const CommandPacket& packet, ReplyEvent k,
                            std::uint8_t* reply) KORLIN_REQUIRES(slot.commandLock);

// ExchangeCommandFor, answered.
bool ExchangeCommand(DeviceSlot& slot, const CommandPacket& packet, ReplyEvent k,
                     std::uint8_t* reply) KORLIN_REQUIRES(slot.commandLock);

// One exchange under commandLock; on failure CommandFailed goes into error
// record `failureRecord` (RecordCommandFailed). The pattern of every single-exchange
// command.
bool LockedExchange(DeviceSlot& slot, const CommandPacket& packet, ReplyEvent k,
                    std::uint8_t* reply, std::uint32_t failureRecord)
    KORLIN_EXCLUDES(slot.commandLock);

}  // namespace korlin

#endif  // KORLIN_COMMAND_MAILBOX_H_

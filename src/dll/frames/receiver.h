// SPDX-License-Identifier: MIT
// The FrameReceiver: one thread per open device keeps a read of up to 64
// device frames pending on the frame-in pipe and files each frame under its
// channel: data frames into rxQueue, status frames into statusQueue (the
// latest 1000 kept) and into the channel's error record.
//
// One frame-in transfer holds at most 64 frames (1216 bytes). An empty
// transfer files nothing and keeps the device; a longer one gets its first 64
// frames filed and the device's error record (VCI_ReadErrInfo with
// KORLIN_DEVICE_ERROR) set to KORLIN_ERR_OVERRUN, since the rest is lost.
#ifndef KORLIN_FRAMES_RECEIVER_H_
#define KORLIN_FRAMES_RECEIVER_H_

#include <cstdint>

#include "dll/base/device_table.h"
#include "dll/frames/device_frame.h"

namespace korlin {

constexpr std::uint32_t kReadFrames = 64;
constexpr std::uint32_t kReadSize = kReadFrames * kDeviceFrameSize;  // 1216 bytes
constexpr std::uint32_t kStatusQueueLimit = 1000;
constexpr std::uint32_t kReceiverStopMs = 1000;

// Sets `running` to 1 and starts the thread (above normal priority).
void StartReceiver(DeviceSlot& slot);

// Files the whole frames of one completed read; a trailing part of fewer
// than 19 bytes is dropped. Each channel's frames of the read are filed in
// one hold of that channel's receiveLock, whatever the mix (channel 0's
// first, then channel 1's): in each channel the data frames keep their
// order, the status frames theirs, and a reader finds all of a read's
// frames of its channel or none of them. A reader waiting in VCI_Receive is
// woken once its channel's lock is let go.
void StoreReceivedFrames(DeviceSlot& slot, const std::uint8_t* buffer, std::uint32_t count);

// A frame-in transfer was longer than the read: the device's error record
// tells of the frames lost.
void RecordFrameInOverrun(DeviceSlot& slot);

// Wakes the receiver, waits until it has ended (however long past the usual
// 1000 ms that takes) and releases its thread and its event. The caller has
// taken `running` to 0, or the receiver has after a loss.
void StopReceiver(DeviceSlot& slot);

// Ends every VCI_Receive waiting on the device's queues: they return what is
// queued, or 0. The queues keep their frames.
void WakeReceiveWaits(DeviceSlot& slot);

// The adapter is gone: unless a close is under way, leave the device lost.
// Called by the receiver thread itself. Releases the pipes no other thread is
// using, asks the dispatcher to end and wakes the receive waits; the close or
// open that follows waits for both threads and releases the rest.
void ReleaseLostDevice(DeviceSlot& slot);

}  // namespace korlin

#endif  // KORLIN_FRAMES_RECEIVER_H_

// SPDX-License-Identifier: MIT
// The virtual adapter's device model: what the adapter does with every
// command packet and frame batch the host writes, and what it sends back.
// No operating-system calls: a transport (HostLink) carries the bytes.
//
// Threads: transport threads call OnHostMessage; two threads of the model
// send replies and acknowledgements (in due order, delays honoured) and
// frame-in transfers (at most 64 frames each). Lock order: bus lock, then the
// model's lock; the model never holds its lock while calling a bus or a link.
#ifndef KORLIN_SIM_DEVICE_MODEL_H_
#define KORLIN_SIM_DEVICE_MODEL_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/acceptance_filter.h"
#include "sim/bus_frame.h"
#include "sim/faults.h"
#include "sim/host_link.h"
#include "sim/register_file.h"
#include "sim/virtual_bus.h"
#include "sim/wire.h"

namespace korlin::sim {

struct AdapterOptions {
  std::string name;  // its directory under the device root; Simulator fills in "simNN"
  std::uint16_t hardwareVersion = 0x0200;
  std::uint16_t firmwareVersion = 0x0102;     // 0x0102 and up acknowledge frame batches
  std::string serialNumber = "KS0000000000";  // at most 12 bytes are reported
  std::string hardwareType = "KORLIN-SIM";    // at most 12 bytes are reported
  std::size_t hostBufferFrames = 4096;        // frames held for the frame-in pipe; beyond: 0xEF
  std::size_t recordLimit = 100000;           // host messages kept for Recorded(); 0 keeps none
};

// One message the host wrote, as it arrived.
struct HostMessage {
  PipeRole pipe;
  std::vector<std::uint8_t> bytes;
};

struct ChannelInfo {
  bool started = false;
  bool listenOnly = false;
  bool busOff = false;
  std::uint8_t btr0 = 0, btr1 = 0;
  std::uint32_t bitRate = 0;
  AcceptanceFilter filter;
};

class Adapter final : public HostLinkModel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Adapter(AdapterOptions options = {});
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // The transport; set before the host can reach the adapter. The link must
  // outlive the adapter's use of it (Detach, or destroy the adapter first).
  void Attach(HostLink* link);
  const std::string& Name() const { return name_; }

  // HostLinkModel.
  void OnHostMessage(PipeRole pipe, const std::uint8_t* data, std::size_t size) override;
  std::uint32_t OnControlRequest(std::uint32_t code) override;
  bool IsStalled(PipeRole pipe) const override;

  // Board information.
  void SetFirmwareVersion(std::uint16_t version);
  void SetHardwareVersion(std::uint16_t version);
  void SetSerialNumber(const std::string& text);
  void SetHardwareType(const std::string& text);

  // Buses: a channel is on at most one bus; nullptr takes it off. A channel
  // on no bus is alone on its wire: nothing acknowledges its frames.
  void JoinBus(int channel, VirtualBus* bus);
  VirtualBus* BusOf(int channel) const;

  // Faults, settable at any time.
  void SetReplyFault(std::uint8_t code, const ReplyFault& fault);
  void SetAckFault(const AckFault& fault);
  void SetStall(PipeRole pipe, bool stalled);       // kCommands or kFramesOut
  void SetTrailingPartialFrame(std::size_t bytes);  // 0 to 18 bytes after each frame-in transfer
  void ClearFaults();
  // One message exactly as given, on kResponses or kFramesIn (a 1-byte read,
  // a truncated frame, any bytes a test wants the host to see).
  void SendRaw(PipeRole pipe, std::vector<std::uint8_t> bytes);
  // Unplug: off every bus, pending output dropped, the transport unpublished.
  // Replug: a freshly powered adapter (channels in reset, counters 0; memory
  // and configuration of board information kept), published again.
  void Unplug();
  void Replug();
  bool IsPlugged() const { return plugged_.load(); }

  // Status frames on demand (0xE1..0xE5, 0xEF; other codes pass `capture` in
  // byte 5), updating the registers as the controller event would: 0xE1 sets
  // data overrun, 0xE4 captures `capture` as the lost bit, 0xE3 and 0xE5 take
  // `capture` as error code capture when it is not 0, 0xEF reports `capture`
  // lost frames.
  void InjectStatus(int channel, std::uint8_t code, std::uint8_t capture = 0);
  // Error counters as bus events leave them; reaching the warning limit or
  // 128 sends 0xE2 or 0xE3.
  void SetErrorCounters(int channel, std::uint8_t rx, std::uint8_t tx);
  // Bus-off, as after transmit errors past 255 (bit errors, say): the
  // controller leaves the bus in reset mode, drops what it was sending and
  // reports 0xE2 with the bus status bit set; the host's start recovers it
  // (counters 0).
  void GoBusOff(int channel);
  // A frame as if received from the bus: the filter and started state apply.
  void DeliverFrame(int channel, const BusFrame& frame);

  // Inspection.
  std::vector<HostMessage> Recorded() const;
  std::vector<HostMessage> Recorded(PipeRole pipe) const;
  void ClearRecorded();
  // True once at least `count` messages on `pipe` were recorded since the last clear.
  bool WaitForRecorded(PipeRole pipe, std::size_t count, std::chrono::milliseconds timeout) const;
  std::uint32_t ControlRequests() const { return controlRequests_.load(); }
  std::uint8_t Register(int channel, std::uint8_t reg) const;
  std::vector<std::uint8_t> Memory(std::uint16_t address, std::size_t length) const;
  ChannelInfo Channel(int channel) const;
  std::uint64_t LostFrames() const;  // dropped for a full host buffer
  // The time stamp now: 100 us units since the adapter was made.
  std::uint32_t Stamp() const;

 private:
  class Port;
  struct Timed {
    Clock::time_point due;
    std::uint64_t seq;
    std::vector<std::uint8_t> bytes;
  };
  using FrameBytes = std::array<std::uint8_t, kDeviceFrameSize>;

  struct Command;
  struct Commands;  // a handler per command code
  // Model lock held. The reply (none for bytes that are not a command),
  // with the bus whose channel the command changed.
  std::vector<std::uint8_t> HandleCommand(const std::uint8_t* p, std::size_t size,
                                          std::uint32_t busy, std::uint32_t idle,
                                          VirtualBus** changedBus);
  // The response pipe carries two streams, each in its own order: the
  // replies of the one command processor, in the order of their commands
  // (a delayed reply holds back the replies after it), and the frame path's
  // acknowledgements, in the order of their batches. Raw messages go at once.
  enum class Stream { kReplies, kAcknowledgements, kRaw };
  void QueueResponse(std::vector<std::uint8_t> bytes, std::uint32_t delayMs, Stream stream);
  void QueueHostFrame(int channel, const FrameBytes& frame);
  void QueueStatus(int channel, std::uint8_t code);
  // The status frames of what a rise of the error counters reached.
  void ReportCounterEvents(int channel, int events);
  void Record(PipeRole pipe, const std::uint8_t* data, std::size_t size);
  void SyncChannel(int channel);
  void ResetChannel(int channel, bool hardware);

  void HandleFrames(const std::uint8_t* p, std::size_t size);
  void ResponseLoop();
  void FrameInLoop();

  // Port callbacks (bus lock held, then the model's).
  void PortReceive(int channel, const BusFrame& frame);
  void PortTransmitted(int channel);
  int PortNotAcknowledged(int channel, bool singleShot);
  void PortLostArbitration(int channel, std::uint8_t bit);

  const std::string name_;
  const Clock::time_point epoch_;
  const std::size_t hostBufferFrames_;
  const std::size_t recordLimit_;
  std::atomic<HostLink*> link_{nullptr};
  std::atomic<bool> plugged_{true};
  std::atomic<std::uint32_t> controlRequests_{0};

  mutable std::mutex mutex_;
  mutable std::condition_variable recordedCv_;
  std::condition_variable responseCv_;
  std::condition_variable frameInCv_;
  bool stopping_ = false;                               // guarded by mutex_
  AdapterOptions board_;                                // guarded by mutex_
  std::array<RegisterFile, kChannelCount> regs_{};      // guarded by mutex_
  std::array<bool, kChannelCount> wantListenOnly_{};    // guarded by mutex_
  std::array<VirtualBus*, kChannelCount> bus_{};        // guarded by mutex_
  std::vector<std::uint8_t> memory_;                    // guarded by mutex_
  FaultState faults_;                                   // guarded by mutex_
  std::deque<HostMessage> recorded_;                    // guarded by mutex_
  std::array<std::size_t, 4> recordedCount_{};          // guarded by mutex_
  std::vector<Timed> responses_;                        // guarded by mutex_, a heap by due time
  std::uint64_t responseSeq_ = 0;                       // guarded by mutex_
  std::array<Clock::time_point, 2> lastDue_{};          // by stream; guarded by mutex_
  std::deque<FrameBytes> hostFrames_;                   // guarded by mutex_
  std::deque<std::vector<std::uint8_t>> rawFramesIn_;   // guarded by mutex_
  std::array<std::uint32_t, kChannelCount> overrun_{};  // lost frames not yet reported; mutex_
  std::uint64_t lostFrames_ = 0;                        // guarded by mutex_

  std::array<std::unique_ptr<Port>, kChannelCount> ports_;
  std::thread responseThread_;
  std::thread frameInThread_;
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_DEVICE_MODEL_H_

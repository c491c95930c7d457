// SPDX-License-Identifier: MIT

#include "sim/device_model.h"

#include <algorithm>

#include "sim/bit_timing.h"
#include "sim/status_frames.h"

namespace korlin::sim {

namespace {

// Lowest firmware version that answers a batch of frames with an acknowledgement: 0x0101 stays
// silent, 0x0102 acknowledges.
constexpr std::uint16_t kAckingFirmware = 0x0102;

// Built from the registers for each received frame, so a filter change needs no further step to
// take effect. The first four acceptance bytes are the code, the next four the mask.
AcceptanceFilter FilterOf(const RegisterFile& r) {
  AcceptanceFilter f;
  f.singleFilter = (r.Get(kRegMode) & kModeSingleFilter) != 0;
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = r.Get(static_cast<std::uint8_t>(kRegAcceptance0 + i));
  f.code = GetBe32(bytes);
  f.mask = GetBe32(bytes + 4);
  return f;
}

// The checksum byte is part of the sum: if the other bytes add up to 0x1F0, it must be 0x10, which
// makes 0x200 with a low byte of 0.
bool ChecksumOk(const std::uint8_t* p, std::size_t size) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += p[i];
  return (sum & 0xFF) == 0;
}

}  // namespace

// One channel as its bus sees it. The queries read only atomics, so the bus can ask them without
// the model lock; the callbacks go to the adapter, which takes that lock, so they must not be
// called with it held.
class Adapter::Port final : public BusPort {
 public:
  Port(Adapter& adapter, int channel) : adapter_(adapter), channel_(channel) {}

  bool Acknowledges() const override { return Receives() && !listenOnly.load(); }
  bool Receives() const override { return started.load() && adapter_.plugged_.load(); }
  bool Present() const override { return adapter_.plugged_.load(); }
  std::uint32_t BitRate() const override { return bitRate.load(); }
  void Receive(const BusFrame& frame) override { adapter_.PortReceive(channel_, frame); }
  void Transmitted(const BusFrame&) override { adapter_.PortTransmitted(channel_); }
  int NotAcknowledged(const BusFrame&, bool singleShot) override {
    return adapter_.PortNotAcknowledged(channel_, singleShot);
  }
  void LostArbitration(std::uint8_t bit) override { adapter_.PortLostArbitration(channel_, bit); }

  // Copies of register state, refreshed by SyncChannel(); the registers remain the authority.
  std::atomic<bool> started{false};
  std::atomic<bool> listenOnly{false};
  std::atomic<std::uint32_t> bitRate{500000};

 private:
  Adapter& adapter_;
  const int channel_;
};

// Members are initialised in the order the class declares them, so name_ must be declared before
// board_, which moves the options away. A buffer of at least one frame is forced, as with 0
// QueueHostFrame() would drop everything.
Adapter::Adapter(AdapterOptions options)
    : name_(options.name),
      epoch_(Clock::now()),
      hostBufferFrames_(std::max<std::size_t>(options.hostBufferFrames, 1)),
      recordLimit_(options.recordLimit),
      board_(std::move(options)),
      memory_(kMemorySize, 0) {
  for (int ch = 0; ch < kChannelCount; ++ch) {
    ports_[ch] = std::make_unique<Port>(*this, ch);
    regs_[ch].Set(kRegBusTiming0, 0x00);  // 500 kbit/s until the host says otherwise
    regs_[ch].Set(kRegBusTiming1, 0x1C);
    SyncChannel(ch);
  }
  // Started last, because both loops use the members set up above at once.
  responseThread_ = std::thread([this] { ResponseLoop(); });
  frameInThread_ = std::thread([this] { FrameInLoop(); });
}

Adapter::~Adapter() {
  // The ports leave their buses while the members their callbacks use still exist.
  for (int ch = 0; ch < kChannelCount; ++ch) JoinBus(ch, nullptr);
  {
    // Set under the lock, so a loop cannot test the flag, miss the notification and then sleep for
    // good. Messages still queued are not sent.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  responseCv_.notify_all();
  frameInCv_.notify_all();
  responseThread_.join();
  frameInThread_.join();
}

void Adapter::Attach(HostLink* link) { link_.store(link); }

// ---- host messages ---------------------------------------------------------

void Adapter::OnHostMessage(PipeRole pipe, const std::uint8_t* data, std::size_t size) {
  if (!plugged_.load() || (size > 0 && data == nullptr)) return;
  {
    std::lock_guard lock(mutex_);
    Record(pipe, data, size);
  }
  if (pipe == PipeRole::kFramesOut) {
    HandleFrames(data, size);
    return;
  }
  if (pipe != PipeRole::kCommands) return;

  // Bus statistics come from the bus, whose lock ranks above ours.
  std::uint32_t busy = 0, idle = 0;
  if (size == 5 && data[1] == kReadBusStatistics && (data[4] >> 4) < kChannelCount) {
    const int ch = data[4] >> 4;
    VirtualBus* bus;
    std::uint32_t rate;
    {
      std::lock_guard lock(mutex_);
      bus = bus_[ch];
      rate = ports_[ch]->BitRate();
    }
    if (bus) {
      bus->Counts(rate, &busy, &idle);
    } else {
      idle = rate;
    }
  }
  VirtualBus* changed = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!plugged_.load()) return;
    std::vector<std::uint8_t> reply = HandleCommand(data, size, busy, idle, &changed);
    if (!reply.empty()) {
      const ReplyFault f = faults_.TakeReplyFault(reply[1]);
      if (f.kind == ReplyFaultKind::kSpoil) reply[2] &= static_cast<std::uint8_t>(~kReplySuccess);
      if (f.kind != ReplyFaultKind::kDrop) {
        QueueResponse(std::move(reply), f.kind == ReplyFaultKind::kDelay ? f.delayMs : 0,
                      Stream::kReplies);
      }
    }
  }
  if (changed) changed->PortChanged();
}

// A command packet and its reply while it is answered (model lock held). A
// handler checks the packet's shape, does what it asks and says whether it
// succeeded; the reply's data bytes are `data`, `n` of them meaningful.
struct Adapter::Command {
  const std::uint8_t* p;
  std::size_t size;
  std::uint8_t* data;
  std::size_t n = 0;
  std::uint32_t busy = 0, idle = 0;  // bus statistics, read before the model lock
  // Set by handlers that change what the bus sees of a port; the caller notifies this bus once the
  // model lock is free.
  VirtualBus* changedBus = nullptr;

  // Exactly `length` bytes with this length byte.
  bool Shaped(std::size_t length, std::uint8_t lengthByte) const {
    // The length byte counts the bytes after itself: 4 bytes carry 1, 7 carry 4. The memory
    // commands leave their last byte, the checksum, out of it, and reset carries 0x12 instead.
    return size == length && p[2] == lengthByte;
  }
  std::uint8_t ChannelByte() const { return p[4]; }  // once the shape is checked
  // Shaped, and naming a channel of the adapter in bits 4-7 of byte 4.
  bool ForChannel(std::size_t length, std::uint8_t lengthByte, int* channel) const {
    // Byte 4 is read only after the shape check has shown that it exists. 0x10 names channel 1.
    if (!Shaped(length, lengthByte) || (ChannelByte() >> 4) >= kChannelCount) return false;
    *channel = ChannelByte() >> 4;
    return true;
  }
  // Returns true so that a handler can chain it behind its shape check with &&; a misshapen packet
  // then leaves the reply data zero.
  bool Word(std::uint16_t value) {
    PutLe16(data, value);
    n = 2;
    return true;
  }
  bool Text(const std::string& s) {
    // Longer text is cut to the reply's data area; after shorter text the bytes stay 0, as the
    // reply starts zeroed.
    n = std::min(s.size(), kReplyDataSize);
    std::copy_n(s.begin(), n, data);
    return true;
  }
};

// The handlers, by command code.
struct Adapter::Commands {
  static bool HardwareVersion(Adapter& a, Command& c) {
    return c.Shaped(4, 1) && c.Word(a.board_.hardwareVersion);
  }
  static bool FirmwareVersion(Adapter& a, Command& c) {
    return c.Shaped(4, 1) && c.Word(a.board_.firmwareVersion);
  }
  static bool ChannelCount(Adapter&, Command& c) {
    if (!c.Shaped(4, 1)) return false;
    c.data[0] = kChannelCount;
    c.n = 1;
    return true;
  }
  static bool SerialNumber(Adapter& a, Command& c) {
    return c.Shaped(4, 1) && c.Text(a.board_.serialNumber);
  }
  static bool HardwareType(Adapter& a, Command& c) {
    return c.Shaped(4, 1) && c.Text(a.board_.hardwareType);
  }

  static bool BitTiming(Adapter& a, Command& c) {
    if (!c.Shaped(7, 4)) return false;
    // 0x90 is channel 1 in listen-only mode: 0x90 >> 4 is 9, and 9 & 7 is 1.
    const int ch = (c.ChannelByte() >> 4) & 7;  // bit 7 is the listen-only work mode
    if (ch >= kChannelCount) return false;
    a.regs_[ch].Set(kRegBusTiming0, c.p[5]);
    a.regs_[ch].Set(kRegBusTiming1, c.p[6]);
    // Kept outside the registers, because a stopped channel takes the mode up only in Start. A
    // running channel is switched at once.
    a.wantListenOnly_[ch] = (c.ChannelByte() & 0x80) != 0;
    if (!a.regs_[ch].InResetMode()) a.regs_[ch].EnterOperatingMode(a.wantListenOnly_[ch]);
    a.SyncChannel(ch);
    c.changedBus = a.bus_[ch];
    return true;
  }
  static bool Filter(Adapter& a, Command& c) {
    if (!c.Shaped(13, 0x0A)) return false;
    const int ch = (c.ChannelByte() >> 4) & 3;  // bits 6-7 are the filter mode
    if (ch >= kChannelCount) return false;
    for (int i = 0; i < 8; ++i)
      a.regs_[ch].Set(static_cast<std::uint8_t>(kRegAcceptance0 + i), c.p[5 + i]);
    // Only the single-filter bit changes: 0x50 means channel 1 with a single filter. No
    // SyncChannel() or bus notification is needed, because the ports hold no copy of the filter.
    std::uint8_t mode = a.regs_[ch].Get(kRegMode) & ~kModeSingleFilter;
    if (c.ChannelByte() & 0x40) mode |= kModeSingleFilter;
    a.regs_[ch].Set(kRegMode, mode);
    return true;
  }
  // Byte 0 the load in percent, bytes 1-4 busy and 5-8 idle bit times.
  static bool BusStatistics(Adapter&, Command& c) {
    int ch = 0;
    if (!c.ForChannel(5, 2, &ch)) return false;
    // A zero total gives 0 percent instead of a division by zero. Busy 125000 and idle 375000 give
    // 25.
    const std::uint64_t total = std::uint64_t{c.busy} + c.idle;
    c.data[0] = static_cast<std::uint8_t>(total ? std::uint64_t{c.busy} * 100 / total : 0);
    PutLe32(c.data + 1, c.busy);
    PutLe32(c.data + 5, c.idle);
    c.n = 9;
    return true;
  }

  static bool ReadMemory(Adapter& a, Command& c) {
    // The count byte is read only if the packet is long enough to have one; otherwise 0 makes the
    // check below fail.
    const std::uint8_t count = c.size == 8 ? c.p[6] : 0;
    if (!c.Shaped(8, 4) || count < 1 || count > 8 || !ChecksumOk(c.p, c.size)) return false;
    const std::uint16_t address = GetLe16(c.p + 4);
    // Addresses wrap at 64 KiB: two bytes from 0xFFFF come from 0xFFFF and 0x0000.
    for (std::size_t i = 0; i < count; ++i) c.data[i] = a.memory_[(address + i) & 0xFFFF];
    c.n = count;
    return true;
  }
  static bool WriteMemory(Adapter& a, Command& c) {
    // The packet's size depends on the count inside it: 3 data bytes make 11 bytes with length
    // byte 7.
    const std::uint8_t count = c.size >= 8 ? c.p[6] : 0;
    if (count < 1 || count > 8 || !c.Shaped(8u + count, static_cast<std::uint8_t>(count + 4)) ||
        !ChecksumOk(c.p, c.size)) {
      return false;
    }
    const std::uint16_t address = GetLe16(c.p + 4);
    // Offset 0x0E takes 2 bytes (14 + 2 = 16) but not 3. This also keeps a write from running past
    // 0xFFFF, so the copy needs no wrapping.
    if ((address & 0x0F) + count > 16) return false;  // a write never crosses a 16-byte boundary
    std::copy_n(c.p + 7, count, a.memory_.begin() + address);
    return true;
  }

  static bool WriteRegister(Adapter& a, Command& c) {
    int ch = 0;
    if (!c.ForChannel(7, 4, &ch)) return false;
    a.regs_[ch].HostWrite(c.p[5], c.p[6]);
    a.SyncChannel(ch);
    c.changedBus = a.bus_[ch];
    return true;
  }
  static bool ReadRegister(Adapter& a, Command& c) {
    int ch = 0;
    if (!c.ForChannel(6, 3, &ch)) return false;
    c.data[0] = a.regs_[ch].HostRead(c.p[5]);
    c.n = 1;
    return true;
  }
  static bool Start(Adapter& a, Command& c) {
    int ch = 0;
    if (!c.ForChannel(5, 2, &ch)) return false;
    // The recovery from bus-off (128 times 11 recessive bits) is over at once.
    if (a.regs_[ch].BusOff()) a.regs_[ch].LeaveBusOff();
    a.regs_[ch].EnterOperatingMode(a.wantListenOnly_[ch]);
    a.SyncChannel(ch);
    c.changedBus = a.bus_[ch];
    return true;
  }
  static bool Reset(Adapter& a, Command& c) {
    int ch = 0;
    if (!c.ForChannel(5, 0x12, &ch)) return false;
    a.ResetChannel(ch, /*hardware=*/false);
    c.changedBus = a.bus_[ch];
    return true;
  }

  using Handler = bool (*)(Adapter&, Command&);
  struct Entry {
    std::uint8_t code;
    Handler handle;
  };
  // Searched from the top for the command code. A new command needs a handler and a row here, or
  // it is answered as failed.
  static constexpr Entry kTable[] = {
      {kReadHardwareVersion, HardwareVersion},
      {kReadFirmwareVersion, FirmwareVersion},
      {kReadChannelCount, ChannelCount},
      {kReadSerialNumber, SerialNumber},
      {kReadHardwareType, HardwareType},
      {kSetBitTiming, BitTiming},
      {kSetFilter, Filter},
      {kReadBusStatistics, BusStatistics},
      {kReadMemory, ReadMemory},
      {kWriteMemory, WriteMemory},
      {kWriteRegister, WriteRegister},
      {kReadRegister, ReadRegister},
      {kStartChannel, Start},
      {kResetChannel, Reset},
  };
};

std::vector<std::uint8_t> Adapter::HandleCommand(const std::uint8_t* p, std::size_t size,
                                                 std::uint32_t busy, std::uint32_t idle,
                                                 VirtualBus** changedBus) {
  // A packet that is too short or lacks the marker gets no reply at all, while an unknown code or
  // a wrong shape gets one without the success bit.
  if (size < 4 || p[0] != kCommandMarker) return {};  // nothing to answer
  std::vector<std::uint8_t> reply(kReplySize, 0);
  reply[0] = kReplyMarker;
  reply[1] = p[1];
  // Handlers write straight into the reply from byte 4 on.
  Command c{p, size, &reply[4]};
  c.busy = busy;
  c.idle = idle;
  // Stays false when no row matches; byte 2 is then 0x01. A version read with 2 data bytes gives
  // 0x83.
  bool ok = false;
  for (const Commands::Entry& entry : Commands::kTable) {
    if (entry.code == p[1]) {
      ok = entry.handle(*this, c);
      break;
    }
  }
  // Bit 7 success; the low nibble one more than the meaningful data bytes.
  reply[2] = static_cast<std::uint8_t>((ok ? kReplySuccess : 0) | (1 + (ok ? c.n : 0)));
  *changedBus = c.changedBus;
  return reply;
}

void Adapter::HandleFrames(const std::uint8_t* p, std::size_t size) {
  const std::size_t count = size / kDeviceFrameSize;  // a trailing partial frame is dropped
  if (count == 0) return;
  struct Accepted {
    Port* port;
    VirtualBus* bus;
    TxRequest request;
  };
  std::vector<Accepted> accepted;
  accepted.reserve(count);
  const int batchChannel = (p[6] >> 4) & 3;
  bool acks;
  AckFault fault;
  {
    std::lock_guard lock(mutex_);
    if (!plugged_.load()) return;
    acks = board_.firmwareVersion >= kAckingFirmware;
    if (acks) fault = faults_.TakeAckFault();
    std::size_t limit = count;
    if (acks && fault.kind == AckFaultKind::kShorten)
      limit = std::min<std::size_t>(limit, fault.acceptAtMost);
    for (std::size_t i = 0; i < limit; ++i) {
      const HostFrame h = DecodeHostFrame(p + i * kDeviceFrameSize);
      if (h.channel >= kChannelCount) continue;
      Port* port = ports_[h.channel].get();
      if (!port->started.load() || port->listenOnly.load()) continue;  // nothing to send with
      TxRequest req;
      req.frame = h.frame;
      req.singleShot = (h.sendMode & 1) != 0;
      req.selfReception = (h.sendMode & 2) != 0;
      accepted.push_back({port, bus_[h.channel], req});
    }
  }
  std::uint8_t taken = 0;
  for (const Accepted& a : accepted) {
    if (a.bus) {
      if (!a.bus->Transmit(a.port, a.request)) continue;
    } else {
      a.port->NotAcknowledged(a.request.frame, a.request.singleShot);
    }
    ++taken;
  }
  if (!acks || fault.kind == AckFaultKind::kDrop) return;
  std::vector<std::uint8_t> ack(kReplySize, 0);
  ack[0] = kAckMarker;
  ack[1] = static_cast<std::uint8_t>(batchChannel);
  ack[2] = taken;
  std::lock_guard lock(mutex_);
  if (plugged_.load()) {
    QueueResponse(std::move(ack), fault.kind == AckFaultKind::kDelay ? fault.delayMs : 0,
                  Stream::kAcknowledgements);
  }
}

std::uint32_t Adapter::OnControlRequest(std::uint32_t code) {
  controlRequests_.fetch_add(1);
  // 0 means success and 1 an unknown code; both are counted.
  return code == kControlCode ? 0 : 1;
}

bool Adapter::IsStalled(PipeRole pipe) const {
  std::lock_guard lock(mutex_);
  return faults_.stalled[static_cast<int>(pipe) & 3];
}

// ---- channel state ---------------------------------------------------------

void Adapter::SyncChannel(int ch) {
  // Call with the model lock held after each change to the mode or bit timing registers; otherwise
  // the bus goes on working with the old state.
  const RegisterFile& r = regs_[ch];
  Port& port = *ports_[ch];
  port.started.store(!r.InResetMode());
  port.listenOnly.store((r.Get(kRegMode) & kModeListenOnly) != 0);
  port.bitRate.store(BitRateFromTiming(r.Get(kRegBusTiming0), r.Get(kRegBusTiming1)));
}

// Needs the model lock. With `hardware` set, the filter and the listen-only choice are lost as
// well, as after a loss of power.
void Adapter::ResetChannel(int ch, bool hardware) {
  RegisterFile& r = regs_[ch];
  std::uint8_t kept[8];
  for (int i = 0; i < 8; ++i) kept[i] = r.Get(static_cast<std::uint8_t>(kRegAcceptance0 + i));
  const std::uint8_t singleFilter = r.Get(kRegMode) & kModeSingleFilter;
  // The adapter resets the whole controller; its configuration is written back.
  r.Reset();
  if (!hardware) {
    for (int i = 0; i < 8; ++i) r.Set(static_cast<std::uint8_t>(kRegAcceptance0 + i), kept[i]);
    r.Set(kRegMode, r.Get(kRegMode) | singleFilter);
  } else {
    wantListenOnly_[ch] = false;
  }
  SyncChannel(ch);
}

void Adapter::JoinBus(int ch, VirtualBus* bus) {
  if (ch < 0 || ch >= kChannelCount) return;
  VirtualBus* old;
  {
    // The pointer is swapped under the lock, but Leave and Join are called outside it because they
    // enter the bus. A null bus just disconnects the channel.
    std::lock_guard lock(mutex_);
    old = bus_[ch];
    bus_[ch] = bus;
  }
  if (old == bus) return;
  if (old) old->Leave(ports_[ch].get());
  if (bus) bus->Join(ports_[ch].get());
}

VirtualBus* Adapter::BusOf(int ch) const {
  if (ch < 0 || ch >= kChannelCount) return nullptr;
  std::lock_guard lock(mutex_);
  return bus_[ch];
}

// ---- bus callbacks ---------------------------------------------------------

void Adapter::PortReceive(int ch, const BusFrame& frame) {
  std::lock_guard lock(mutex_);
  RegisterFile& r = regs_[ch];
  if (r.InResetMode() || !FilterOf(r).Passes(frame)) return;
  FrameBytes bytes;
  EncodeDataFrame(frame, ch, Stamp(), bytes.data());
  QueueHostFrame(ch, bytes);
  if (r.RxErrors() > 0) {
    ReportCounterEvents(
        ch, r.SetErrorCounters(static_cast<std::uint8_t>(r.RxErrors() - 1), r.TxErrors()));
  }
}

void Adapter::PortTransmitted(int ch) {
  std::lock_guard lock(mutex_);
  RegisterFile& r = regs_[ch];
  if (r.TxErrors() > 0) {
    ReportCounterEvents(
        ch, r.SetErrorCounters(r.RxErrors(), static_cast<std::uint8_t>(r.TxErrors() - 1)));
  }
  r.Set(kRegStatus, r.Get(kRegStatus) | kStatusTransmitComplete);
}

int Adapter::PortNotAcknowledged(int ch, bool singleShot) {
  std::lock_guard lock(mutex_);
  RegisterFile& r = regs_[ch];
  int attempts = 0;
  // An error-passive transmitter's acknowledgement errors leave its counter
  // alone; before that each attempt costs 8. A normal send retries until it
  // is error passive; the controller then goes on retransmitting without a
  // count (the bus keeps the frame, parked, until a node acknowledges it),
  // and reports nothing more until its state changes.
  for (;;) {
    ++attempts;
    r.CaptureErrorCode(kEccAckError);
    const bool passive = r.TxErrors() >= 128 || r.RxErrors() >= 128;
    const std::uint8_t tx =
        passive ? r.TxErrors() : static_cast<std::uint8_t>(std::min(255, r.TxErrors() + 8));
    const int events = r.SetErrorCounters(r.RxErrors(), tx);
    StatusValues v{r.Get(kRegStatus), kEccAckError, r.Get(kRegArbitrationLost),
                   r.RxErrors(),      r.TxErrors(), 0};
    QueueHostFrame(ch, MakeStatusFrame(kStatusBusError, ch, Stamp(), v));
    ReportCounterEvents(ch, events);
    if (singleShot || passive || r.TxErrors() >= 128) break;
  }
  return attempts;
}

void Adapter::PortLostArbitration(int ch, std::uint8_t bit) {
  std::lock_guard lock(mutex_);
  RegisterFile& r = regs_[ch];
  // Stored in the register as well, so that later status frames carry the same position.
  r.CaptureArbitrationLost(bit);
  StatusValues v{r.Get(kRegStatus), r.Get(kRegErrorCode), bit, r.RxErrors(), r.TxErrors(), 0};
  QueueHostFrame(ch, MakeStatusFrame(kStatusArbitrationLost, ch, Stamp(), v));
}

// ---- output queues ---------------------------------------------------------

void Adapter::QueueResponse(std::vector<std::uint8_t> bytes, std::uint32_t delayMs, Stream stream) {
  Clock::time_point due = Clock::now() + std::chrono::milliseconds(delayMs);
  if (stream != Stream::kRaw) {
    Clock::time_point& last = lastDue_[static_cast<int>(stream)];
    due = std::max(due, last);
    last = due;
  }
  responses_.push_back(Timed{due, responseSeq_++, std::move(bytes)});
  std::push_heap(responses_.begin(), responses_.end(), [](const Timed& a, const Timed& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  });
  responseCv_.notify_one();
}

void Adapter::QueueHostFrame(int ch, const FrameBytes& frame) {
  if (!plugged_.load()) return;
  // When the buffer is full the new frame is dropped, not the oldest. overrun_ holds the count
  // until the host is told; lostFrames_ keeps the running total.
  if (hostFrames_.size() >= hostBufferFrames_) {
    ++overrun_[ch];
    ++lostFrames_;
    return;
  }
  hostFrames_.push_back(frame);
  // One notification on the change from empty is enough, because the loop sleeps only when there
  // is nothing to send.
  if (hostFrames_.size() == 1) frameInCv_.notify_one();
}

void Adapter::ReportCounterEvents(int ch, int events) {
  if (events & kWarningReached) QueueStatus(ch, kStatusErrorWarning);
  if (events & kPassiveReached) QueueStatus(ch, kStatusErrorPassive);
}

void Adapter::QueueStatus(int ch, std::uint8_t code) {
  const RegisterFile& r = regs_[ch];
  StatusValues v{r.Get(kRegStatus), r.Get(kRegErrorCode), r.Get(kRegArbitrationLost),
                 r.RxErrors(),      r.TxErrors(),         0};
  QueueHostFrame(ch, MakeStatusFrame(code, ch, Stamp(), v));
}

void Adapter::Record(PipeRole pipe, const std::uint8_t* data, std::size_t size) {
  // Counted even when nothing is stored or old messages have been pushed out, so WaitForRecorded()
  // works with any limit.
  ++recordedCount_[static_cast<int>(pipe) & 3];
  if (recordLimit_ > 0) {
    recorded_.push_back(HostMessage{pipe, std::vector<std::uint8_t>(data, data + size)});
    if (recorded_.size() > recordLimit_) recorded_.pop_front();
  }
  recordedCv_.notify_all();
}

void Adapter::ResponseLoop() {
  auto later = [](const Timed& a, const Timed& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  };
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // After each wait the loop starts over and looks at everything again, so a spurious wake-up, a
    // stop, an Unplug() or a newer, earlier reply needs no special case.
    if (responses_.empty()) {
      responseCv_.wait(lock);
      continue;
    }
    const Clock::time_point due = responses_.front().due;
    if (due > Clock::now()) {
      responseCv_.wait_until(lock, due);
      continue;
    }
    std::pop_heap(responses_.begin(), responses_.end(), later);
    // Taken off the queue before the lock is released, since Unplug() may clear the queue during
    // the send.
    std::vector<std::uint8_t> bytes = std::move(responses_.back().bytes);
    responses_.pop_back();
    lock.unlock();
    // With no link attached the reply is lost, not kept for later.
    if (HostLink* link = link_.load()) link->Send(PipeRole::kResponses, bytes.data(), bytes.size());
    lock.lock();
  }
}

void Adapter::FrameInLoop() {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kMaxFramesPerTransfer * kDeviceFrameSize + kDeviceFrameSize);
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (hostFrames_.empty() && rawFramesIn_.empty()) {
      frameInCv_.wait(lock);
      continue;
    }
    // Raw messages go ahead of queued frames, one per transfer and unchanged.
    if (!rawFramesIn_.empty()) {
      std::vector<std::uint8_t> raw = std::move(rawFramesIn_.front());
      rawFramesIn_.pop_front();
      lock.unlock();
      if (HostLink* link = link_.load()) link->Send(PipeRole::kFramesIn, raw.data(), raw.size());
      lock.lock();
      continue;
    }
    // With a trailing partial frame the transfer still fits the host's 1216 bytes.
    const std::size_t partial = faults_.trailingPartialFrame;
    // 1216 bytes hold 64 frames of 19. With one frame fewer, 63 frames and at most 18 further
    // bytes make 1215.
    const std::size_t most = partial ? kMaxFramesPerTransfer - 1 : kMaxFramesPerTransfer;
    const std::size_t k = std::min(hostFrames_.size(), most);
    buffer.clear();
    for (std::size_t i = 0; i < k; ++i) {
      buffer.insert(buffer.end(), hostFrames_.front().begin(), hostFrames_.front().end());
      hostFrames_.pop_front();
    }
    if (partial) {
      // The fragment is the beginning of a frame with a valid time stamp and zeros, cut off after
      // `partial` bytes.
      FrameBytes stub{};
      PutLe32(stub.data(), Stamp());
      buffer.insert(buffer.end(), stub.begin(), stub.begin() + static_cast<long>(partial));
    }
    // Room again: tell the host what the full buffer cost it.
    for (int ch = 0; ch < kChannelCount; ++ch) {
      // The report is pushed directly, not through QueueHostFrame(), so that a full buffer cannot
      // swallow it. It goes behind the frames still waiting and leaves with a later transfer;
      // counts above 0xFFFF are reported as 0xFFFF.
      if (overrun_[ch] == 0) continue;
      const RegisterFile& r = regs_[ch];
      StatusValues v{r.Get(kRegStatus),
                     r.Get(kRegErrorCode),
                     r.Get(kRegArbitrationLost),
                     r.RxErrors(),
                     r.TxErrors(),
                     static_cast<std::uint16_t>(std::min<std::uint32_t>(overrun_[ch], 0xFFFF))};
      overrun_[ch] = 0;
      hostFrames_.push_back(MakeStatusFrame(kStatusBufferOverrun, ch, Stamp(), v));
    }
    // Sending without the lock lets commands and bus callbacks go on, even if the host is slow to
    // take the data.
    lock.unlock();
    if (HostLink* link = link_.load())
      link->Send(PipeRole::kFramesIn, buffer.data(), buffer.size());
    lock.lock();
  }
}

// ---- knobs -----------------------------------------------------------------

void Adapter::SetFirmwareVersion(std::uint16_t v) {
  std::lock_guard lock(mutex_);
  // Also decides, from the next batch on, whether frames are acknowledged.
  board_.firmwareVersion = v;
}
void Adapter::SetHardwareVersion(std::uint16_t v) {
  std::lock_guard lock(mutex_);
  board_.hardwareVersion = v;
}
void Adapter::SetSerialNumber(const std::string& text) {
  std::lock_guard lock(mutex_);
  board_.serialNumber = text;
}
void Adapter::SetHardwareType(const std::string& text) {
  std::lock_guard lock(mutex_);
  board_.hardwareType = text;
}

void Adapter::SetReplyFault(std::uint8_t code, const ReplyFault& fault) {
  std::lock_guard lock(mutex_);
  // One fault is held per command code; a new one replaces the old.
  faults_.reply[code] = fault;
}
void Adapter::SetAckFault(const AckFault& fault) {
  std::lock_guard lock(mutex_);
  faults_.ack = fault;
}
void Adapter::SetStall(PipeRole pipe, bool stalled) {
  std::lock_guard lock(mutex_);
  faults_.stalled[static_cast<int>(pipe) & 3] = stalled;
}
void Adapter::SetTrailingPartialFrame(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  // At most 18 bytes, because 19 would be a whole frame.
  faults_.trailingPartialFrame = std::min<std::size_t>(bytes, kDeviceFrameSize - 1);
}
void Adapter::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_ = FaultState{};
}

void Adapter::SendRaw(PipeRole pipe, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (pipe == PipeRole::kResponses) {
    QueueResponse(std::move(bytes), 0, Stream::kRaw);
  } else if (pipe == PipeRole::kFramesIn) {
    rawFramesIn_.push_back(std::move(bytes));
    frameInCv_.notify_one();
  }
}

void Adapter::Unplug() {
  std::array<VirtualBus*, kChannelCount> buses;
  {
    std::lock_guard lock(mutex_);
    if (!plugged_.exchange(false)) return;
    for (int ch = 0; ch < kChannelCount; ++ch) ResetChannel(ch, /*hardware=*/true);
    responses_.clear();
    lastDue_ = {};
    hostFrames_.clear();
    rawFramesIn_.clear();
    overrun_.fill(0);
    buses = bus_;
  }
  for (VirtualBus* bus : buses) {
    if (bus) bus->PortChanged();  // ends waits of our ports, tells peers we are gone
  }
  if (HostLink* link = link_.load()) link->Unplug();
}

void Adapter::Replug() {
  {
    std::lock_guard lock(mutex_);
    // Only the plugged state comes back; the host has to configure and start the channels again.
    if (plugged_.exchange(true)) return;
  }
  if (HostLink* link = link_.load()) link->Replug();
}

void Adapter::InjectStatus(int ch, std::uint8_t code, std::uint8_t capture) {
  if (ch < 0 || ch >= kChannelCount) return;
  std::lock_guard lock(mutex_);
  RegisterFile& r = regs_[ch];
  // The registers are changed first, so that the frame built below and later register reads agree
  // with the injected event.
  switch (code) {
    case kStatusRxOverrun:
      r.Set(kRegStatus, r.Get(kRegStatus) | kStatusDataOverrun);
      break;
    case kStatusErrorPassive:
    case kStatusBusError:
      // A capture of 0 keeps the error code already in the register.
      if (capture) r.Set(kRegErrorCode, capture);
      break;
    case kStatusArbitrationLost:
      r.Set(kRegArbitrationLost, capture & 0x1F);
      break;
    default:
      break;
  }
  StatusValues v{r.Get(kRegStatus), r.Get(kRegErrorCode), r.Get(kRegArbitrationLost),
                 r.RxErrors(),      r.TxErrors(),         0};
  if (code == kStatusBufferOverrun) v.lostFrames = capture;
  FrameBytes frame = MakeStatusFrame(code, ch, Stamp(), v);
  // For codes outside the known status range the capture value goes into byte 5 unchanged.
  if (code < kStatusRxOverrun || (code > kStatusBusError && code != kStatusBufferOverrun)) {
    frame[5] = capture;
  }
  QueueHostFrame(ch, frame);
}

void Adapter::SetErrorCounters(int ch, std::uint8_t rx, std::uint8_t tx) {
  if (ch < 0 || ch >= kChannelCount) return;
  std::lock_guard lock(mutex_);
  ReportCounterEvents(ch, regs_[ch].SetErrorCounters(rx, tx));
}

void Adapter::GoBusOff(int ch) {
  if (ch < 0 || ch >= kChannelCount) return;
  VirtualBus* bus;
  {
    std::lock_guard lock(mutex_);
    RegisterFile& r = regs_[ch];
    if (r.InResetMode()) return;  // not on the bus
    r.EnterBusOff();
    SyncChannel(ch);
    QueueStatus(ch, kStatusErrorWarning);  // the bus status changed
    bus = bus_[ch];
  }
  if (bus) bus->PortChanged();  // it acknowledges no more, and loses what waits
}

void Adapter::DeliverFrame(int ch, const BusFrame& frame) {
  if (ch < 0 || ch >= kChannelCount) return;
  // Takes the same path as a frame from the bus, so a stopped channel or the filter can still
  // discard it.
  PortReceive(ch, frame);
}

// ---- inspection ------------------------------------------------------------

std::vector<HostMessage> Adapter::Recorded() const {
  std::lock_guard lock(mutex_);
  return {recorded_.begin(), recorded_.end()};
}

std::vector<HostMessage> Adapter::Recorded(PipeRole pipe) const {
  std::lock_guard lock(mutex_);
  std::vector<HostMessage> out;
  for (const HostMessage& m : recorded_) {
    if (m.pipe == pipe) out.push_back(m);
  }
  return out;
}

void Adapter::ClearRecorded() {
  std::lock_guard lock(mutex_);
  recorded_.clear();
  // Cleared together with the messages, so WaitForRecorded() counts from 0 again.
  recordedCount_.fill(0);
}

bool Adapter::WaitForRecorded(PipeRole pipe, std::size_t count,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Messages that arrived before the call count too, back to the last ClearRecorded(). False means
  // the timeout passed first.
  return recordedCv_.wait_for(lock, timeout,
                              [&] { return recordedCount_[static_cast<int>(pipe) & 3] >= count; });
}

std::uint8_t Adapter::Register(int ch, std::uint8_t reg) const {
  // An invalid channel reads as 0, just like a register that holds 0.
  if (ch < 0 || ch >= kChannelCount) return 0;
  std::lock_guard lock(mutex_);
  return regs_[ch].Get(reg);
}

std::vector<std::uint8_t> Adapter::Memory(std::uint16_t address, std::size_t length) const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = memory_[(address + i) & 0xFFFF];
  return out;
}

ChannelInfo Adapter::Channel(int ch) const {
  ChannelInfo info;
  if (ch < 0 || ch >= kChannelCount) return info;
  std::lock_guard lock(mutex_);
  const RegisterFile& r = regs_[ch];
  info.started = !r.InResetMode();
  info.listenOnly = (r.Get(kRegMode) & kModeListenOnly) != 0;
  info.busOff = r.BusOff();
  info.btr0 = r.Get(kRegBusTiming0);
  info.btr1 = r.Get(kRegBusTiming1);
  info.bitRate = BitRateFromTiming(info.btr0, info.btr1);
  info.filter = FilterOf(r);
  return info;
}

std::uint64_t Adapter::LostFrames() const {
  std::lock_guard lock(mutex_);
  return lostFrames_;
}

// Time since construction in units of 100 microseconds: 25 ms gives 250. The 32-bit value wraps
// after about 4.97 days.
std::uint32_t Adapter::Stamp() const {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch_).count() / 100);
}

}  // namespace korlin::sim

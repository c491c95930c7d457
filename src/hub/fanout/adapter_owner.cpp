// SPDX-License-Identifier: MIT

#include "hub/fanout/adapter_owner.h"

#include <chrono>

#include "tools/channel_reader.h"
#include "tools/report.h"

namespace korlin::hub {
namespace {

// How often the controller's state is read for the snapshots.
constexpr double kStatusEvery = 1.0;

double SteadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string RefusalText(const tools::Device& device, int channel) {
  const ErrorInfo error = device.ReadError(channel);
  std::string text = "the adapter took no more frames";
  if (error.code != 0) text += " (" + tools::ErrorText(error) + ")";
  return text;
}

}  // namespace

AdapterOwner::AdapterOwner(std::uint32_t device, std::vector<ServedChannel*> channels,
                           const FanOutSettings& settings, Watcher watcher)
    : device_(device),
      channels_(std::move(channels)),
      settings_(settings),
      watcher_(std::move(watcher)) {}

AdapterOwner::~AdapterOwner() { Stop(); }

void AdapterOwner::Start() {
  thread_ = std::thread([this] { Run(); });
}

void AdapterOwner::Stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AdapterOwner::Log(const std::string& text) const {
  if (settings_.log) settings_.log(text);
}

void AdapterOwner::Run() {
  bool served = false;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (stopping_) return;
    }
    std::unique_ptr<tools::Device> device = Open();
    if (!device) {
      std::unique_lock<std::mutex> lock(lock_);
      changed_.wait_for(lock, std::chrono::duration<double>(settings_.reopenEvery),
                        [this] { return stopping_; });
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(deviceLock_);
      open_ = device.get();
      if (served) ++returns_;
    }
    // Subscriptions are taken before the log and the watcher hear of it:
    // a front end subscribes again as soon as it hears of the return.
    for (ServedChannel* c : channels_) {
      c->SetStarted(true);
      c->Open();
    }
    std::string names;
    for (const ServedChannel* c : channels_) names += " " + c->Name();
    Log("adapter " + std::to_string(device_) + (served ? " is back:" : " open:") + names);
    if (served && watcher_) watcher_(device_, true);
    served = true;
    const bool lost = Serve(*device);
    {
      std::lock_guard<std::mutex> lock(deviceLock_);
      open_ = nullptr;
    }
    device.reset();  // resets the channels it started and closes
    if (!lost) return;
    if (watcher_) watcher_(device_, false);
  }
}

std::unique_ptr<tools::Device> AdapterOwner::Open() {
  try {
    auto device = std::make_unique<tools::Device>(device_);
    const BoardInfo board = device->ReadBoardInfo();
    for (ServedChannel* c : channels_) device->StartChannel(c->Ref().channel, c->Settings().setup);
    lastOpenError_.clear();
    std::lock_guard<std::mutex> lock(deviceLock_);
    board_ = board;
    return device;
  } catch (const tools::DeviceError& e) {
    // Said once, not at every attempt.
    if (lastOpenError_ != e.what()) Log(e.what());
    lastOpenError_ = e.what();
    return nullptr;
  }
}

bool AdapterOwner::Serve(const tools::Device& device) {
  serving_.store(true);
  std::vector<std::thread> threads;
  for (ServedChannel* c : channels_) {
    threads.emplace_back([this, &device, c] { Receive(device, *c); });
    threads.emplace_back([this, &device, c] { Transmit(device, *c); });
  }
  std::string why;
  bool lost = false;
  {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [this] { return stopping_ || !lostWhy_.empty(); });
    lost = !stopping_;
    why = lost ? lostWhy_ : "the hub stops";
    lostWhy_.clear();
  }
  serving_.store(false);
  for (ServedChannel* c : channels_) {
    c->Close(why);
    c->SetStarted(false);
  }
  for (std::thread& t : threads) t.join();
  if (lost) Log(why);
  return lost;
}

void AdapterOwner::Lost(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (lostWhy_.empty()) lostWhy_ = why;
  }
  changed_.notify_all();
}

void AdapterOwner::Receive(const tools::Device& device, ServedChannel& channel) {
  tools::ChannelReader reader(
      device, channel.Ref().channel, settings_.stampUnit,
      [this, &channel](const std::string& text) { Log(channel.Name() + ": " + text); });
  std::vector<tools::ReceivedEntry> entries;
  std::vector<Event> events;
  double nextStatus = 0;
  while (serving_.load()) {
    entries.clear();
    const tools::ChannelReader::Result result = reader.Next(&entries);
    if (result != tools::ChannelReader::Result::kRead) {
      Lost(result == tools::ChannelReader::Result::kLost
               ? "adapter " + std::to_string(device_) + " was unplugged"
               : "adapter " + std::to_string(device_) + " does not answer");
      return;
    }
    events.clear();
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
    for (const tools::ReceivedEntry& e : entries) {
      Event event;
      event.kind = e.isStatus ? Event::Kind::kStatus : Event::Kind::kFrame;
      event.channel = static_cast<std::uint16_t>(channel.Index());
      event.micros = e.micros;
      event.frame = e.frame;
      events.push_back(event);
      if (e.isStatus) {
        channel.CountStatusReport();
      } else {
        ++frames;
        if (!e.frame.isRemote) bytes += std::min<unsigned>(e.frame.length & 0x0F, 8);
      }
    }
    channel.CountReceived(frames, bytes);
    channel.DeliverReceived(events.data(), events.size());
    if (const double now = SteadyNow(); now >= nextStatus) {
      nextStatus = now + kStatusEvery;
      ChannelStatus status{};
      if (device.ReadStatus(channel.Ref().channel, &status)) channel.SetStatus(status);
    }
  }
}

void AdapterOwner::Transmit(const tools::Device& device, ServedChannel& channel) {
  const auto ch = static_cast<std::uint32_t>(channel.Ref().channel);
  PendingFrame batch[kTransmitBatch];
  CanFrame frames[kTransmitBatch];
  while (const std::size_t n = channel.TakeBatch(batch)) {
    if (!channel.Started()) {
      channel.Transmitted(batch, n, 0, tools::ChannelReader::NowMicros(),
                          channel.Name() + " is stopped");
      continue;
    }
    for (std::size_t i = 0; i < n; ++i) frames[i] = batch[i].frame;
    const std::uint32_t sent =
        VCI_Transmit(tools::kDeviceType, device.Index(), ch, frames, static_cast<std::uint32_t>(n));
    const std::string reason = sent < n ? RefusalText(device, channel.Ref().channel) : "";
    channel.Transmitted(batch, n, sent, tools::ChannelReader::NowMicros(), reason);
  }
}

AdapterSnapshot AdapterOwner::Snapshot() const {
  std::lock_guard<std::mutex> lock(deviceLock_);
  AdapterSnapshot snapshot;
  snapshot.device = device_;
  snapshot.present = open_ != nullptr;
  snapshot.board = board_;
  snapshot.returns = returns_;
  return snapshot;
}

std::string AdapterOwner::StopChannel(ServedChannel& channel) {
  std::lock_guard<std::mutex> lock(deviceLock_);
  if (open_ == nullptr) return channel.Name() + " is not available";
  if (VCI_ResetCAN(tools::kDeviceType, device_,
                   static_cast<std::uint32_t>(channel.Ref().channel)) != 1) {
    return channel.Name() + ": the adapter did not answer";
  }
  channel.SetStarted(false);
  return "";
}

std::string AdapterOwner::StartChannel(ServedChannel& channel, const tools::ChannelSetup& setup) {
  std::lock_guard<std::mutex> lock(deviceLock_);
  if (open_ == nullptr) return channel.Name() + " is not available";
  const auto ch = static_cast<std::uint32_t>(channel.Ref().channel);
  // New timing only off the bus.
  if (channel.Started() && VCI_ResetCAN(tools::kDeviceType, device_, ch) != 1) {
    return channel.Name() + ": the adapter did not answer";
  }
  channel.SetStarted(false);
  try {
    open_->StartChannel(channel.Ref().channel, setup);
  } catch (const tools::DeviceError& e) {
    return e.what();
  }
  channel.SetSetup(setup);
  channel.SetStarted(true);
  return "";
}

}  // namespace korlin::hub

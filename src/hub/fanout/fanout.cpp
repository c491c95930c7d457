// SPDX-License-Identifier: MIT

#include "hub/fanout/fanout.h"

#include <map>
#include <mutex>

#include "hub/fanout/adapter_owner.h"
#include "hub/fanout/cyclic_jobs.h"
#include "hub/fanout/served_channel.h"
#include "tools/can_text.h"

namespace korlin::hub {

// Ties channels, adapter owners and cyclic jobs together behind the public class, whose methods
// forward here. The constructor builds a fixed set of channels and one owner per device; after
// that only the subscriber registry changes, under its own lock. A call with a subscriber id looks
// up its channel in the registry and then works on that channel. Frames sent directly and frames
// from the jobs thread meet in the channel's Enqueue. Start launches the threads and Stop joins
// them.
class FanOut::Impl {
 public:
  // Groups the channels by device, since an adapter is opened once for all its channels. Settings
  // that name devices 1, 0, 1 give two owners: device 0 with channel index 1, then device 1 with
  // indices 0 and 2.
  explicit Impl(FanOutSettings settings)
      : settings_(std::move(settings)),
        jobs_([this](SubscriberId id, const CanFrame& frame, const std::shared_ptr<JobTicket>& t) {
          ServedChannel* c = ChannelOf(id);
          return c != nullptr && c->Enqueue(id, &frame, 1, t).queued == 1;
        }) {
    for (std::size_t i = 0; i < settings_.channels.size(); ++i) {
      channels_.push_back(std::make_unique<ServedChannel>(
          static_cast<int>(i), settings_.channels[i], settings_.transmitQueue));
    }
    std::map<std::uint32_t, std::vector<ServedChannel*>> byDevice;
    for (auto& c : channels_) byDevice[c->Ref().device].push_back(c.get());
    for (auto& [device, list] : byDevice) {
      // The callback reads watcher_ at each call, because OnAdapterChange sets it only after the
      // owners are built.
      owners_.push_back(std::make_unique<AdapterOwner>(device, list, settings_,
                                                       [this](std::uint32_t d, bool present) {
                                                         if (watcher_) watcher_(d, present);
                                                       }));
      for (ServedChannel* c : list) ownerOf_[c->Index()] = owners_.back().get();
    }
  }

  // The threads must be joined before any member goes: the jobs thread uses registryLock_ and
  // subscribers_, which are declared after jobs_ and so are destroyed before it.
  ~Impl() { Stop(); }

  void Start() {
    std::lock_guard<std::mutex> lock(startLock_);
    if (started_) return;
    started_ = true;
    jobs_.Start();
    for (auto& o : owners_) o->Start();
  }

  // startLock_ is held throughout, so a second caller returns only when the first has finished
  // joining. Must not be called from the adapter watcher: that runs on an owner thread, which
  // would be waiting for itself.
  void Stop() {
    std::lock_guard<std::mutex> lock(startLock_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& o : owners_) o->Stop();
    jobs_.Stop();
  }

  int ChannelCount() const { return static_cast<int>(channels_.size()); }

  int FindChannel(const std::string& name) const {
    for (const auto& c : channels_) {
      if (c->Name() == name) return c->Index();
    }
    return -1;
  }

  ServedChannel* Channel(int index) const {
    return index >= 0 && index < ChannelCount() ? channels_[static_cast<std::size_t>(index)].get()
                                                : nullptr;
  }

  // The pointer stays valid after the lock is released, because channels_ does not change after
  // construction. Null for an id that is not registered.
  ServedChannel* ChannelOf(SubscriberId id) {
    std::lock_guard<std::mutex> lock(registryLock_);
    const auto it = subscribers_.find(id);
    return it == subscribers_.end() ? nullptr : Channel(it->second);
  }

  SubscriberId Subscribe(int channel, Sink* sink, const SubscribeOptions& options,
                         std::string* why) {
    ServedChannel* c = Channel(channel);
    if (c == nullptr || sink == nullptr) {
      *why = "no such channel";
      return 0;
    }
    SubscriberId id = 0;
    {
      // The id is registered before the channel learns of the sink, so that it can already be
      // looked up when the first event arrives. Ids count up from 1, which leaves 0 for nobody; an
      // id whose Add fails is taken out again and not reused.
      std::lock_guard<std::mutex> lock(registryLock_);
      id = ++lastId_;
      subscribers_[id] = channel;
    }
    if (!c->Add(id, sink, options.ownMessages, why)) {
      std::lock_guard<std::mutex> lock(registryLock_);
      subscribers_.erase(id);
      return 0;
    }
    return id;
  }

  void Unsubscribe(SubscriberId id) {
    ServedChannel* c = nullptr;
    {
      std::lock_guard<std::mutex> lock(registryLock_);
      const auto it = subscribers_.find(id);
      if (it == subscribers_.end()) return;
      c = Channel(it->second);
      subscribers_.erase(it);
    }
    // The id has left the registry by now, so a job frame the jobs thread has already copied finds
    // no channel when it is looked up, and is not queued. The channel is called without
    // registryLock_ held.
    jobs_.DeleteAll(id);
    c->Remove(id);
  }

  void SetOwnMessages(SubscriberId id, bool on) {
    if (ServedChannel* c = ChannelOf(id)) c->SetOwnMessages(id, on);
  }

  // Refuses sends and jobs on a read-only channel; null with `why` set then.
  ServedChannel* Writable(SubscriberId id, std::string* why) {
    ServedChannel* c = ChannelOf(id);
    if (c == nullptr) {
      *why = "not subscribed";
      return nullptr;
    }
    if (c->Settings().readOnly) {
      *why = c->Name() + " is read-only";
      return nullptr;
    }
    return c;
  }

  SendResult Send(SubscriberId id, const CanFrame* frames, std::size_t count) {
    SendResult result;
    // Writable puts its reason straight into the result, so a refused call returns with queued at
    // 0 and the refusal set.
    ServedChannel* c = Writable(id, &result.refusal);
    return c == nullptr ? result : c->Enqueue(id, frames, count, nullptr);
  }

  bool AddJob(SubscriberId id, const CyclicJob& job, std::string* why) {
    // The jobs thread calls Enqueue without passing through Writable, so a read-only channel is
    // checked for here, when the job is taken.
    if (Writable(id, why) == nullptr) return false;
    // With a period of 0 the job would be due again on each pass, and the jobs thread would never
    // sleep.
    if (job.periodMicros == 0) {
      *why = "a cyclic job needs a period";
      return false;
    }
    if (!jobs_.Add(id, job)) {
      *why = "at most " + std::to_string(kMostJobs) + " cyclic jobs at a time";
      return false;
    }
    return true;
  }

  bool UpdateJob(SubscriberId id, const CanFrame& frame, std::string* why) {
    if (Writable(id, why) == nullptr) return false;
    if (!jobs_.Update(id, frame)) {
      *why = "no cyclic job for that identifier";
      return false;
    }
    return true;
  }

  bool DeleteJob(SubscriberId id, std::uint32_t canId, bool isExtended) {
    return jobs_.Delete(id, canId, isExtended);
  }

  std::string Control(int channel, const tools::ChannelSetup* setup) {
    ServedChannel* c = Channel(channel);
    if (c == nullptr) return "no such channel";
    if (!c->Settings().configurable) return c->Name() + " may not be stopped or re-timed here";
    // Each channel was given its owner in the constructor and the map is not changed afterwards,
    // so it is read without a lock. A null setup means stop, any other means start.
    AdapterOwner* owner = ownerOf_.at(channel);
    return setup == nullptr ? owner->StopChannel(*c) : owner->StartChannel(*c, *setup);
  }

  std::vector<AdapterSnapshot> Adapters() const {
    std::vector<AdapterSnapshot> list;
    // In ascending order of device number, as the owners were built from a sorted map, not in the
    // order of the settings.
    for (const auto& o : owners_) list.push_back(o->Snapshot());
    return list;
  }

  // Has no lock: the owner threads read it, so it must be set before they start.
  std::function<void(std::uint32_t, bool)> watcher_;

 private:
  // Declared first so that it outlives the owners, which keep a reference to it. The owners in
  // turn hold plain pointers into channels_, which therefore stands before them.
  const FanOutSettings settings_;
  std::vector<std::unique_ptr<ServedChannel>> channels_;
  std::vector<std::unique_ptr<AdapterOwner>> owners_;
  std::map<int, AdapterOwner*> ownerOf_;
  CyclicJobs jobs_;

  std::mutex registryLock_;
  SubscriberId lastId_ = 0;                  // guarded by registryLock_
  std::map<SubscriberId, int> subscribers_;  // guarded by registryLock_: id to channel

  std::mutex startLock_;
  bool started_ = false;
  bool stopped_ = false;
};

FanOut::FanOut(FanOutSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}
// The Stop in Impl's own destructor then finds stopped_ set and returns at once.
FanOut::~FanOut() { impl_->Stop(); }
void FanOut::Start() { impl_->Start(); }
void FanOut::Stop() { impl_->Stop(); }
int FanOut::ChannelCount() const { return impl_->ChannelCount(); }
int FanOut::FindChannel(const std::string& name) const { return impl_->FindChannel(name); }
SubscriberId FanOut::Subscribe(int channel, Sink* sink, const SubscribeOptions& options,
                               std::string* why) {
  return impl_->Subscribe(channel, sink, options, why);
}
void FanOut::Unsubscribe(SubscriberId id) { impl_->Unsubscribe(id); }
void FanOut::SetOwnMessages(SubscriberId id, bool on) { impl_->SetOwnMessages(id, on); }
SendResult FanOut::Send(SubscriberId id, const CanFrame* frames, std::size_t count) {
  return impl_->Send(id, frames, count);
}
bool FanOut::AddJob(SubscriberId id, const CyclicJob& job, std::string* why) {
  return impl_->AddJob(id, job, why);
}
bool FanOut::UpdateJob(SubscriberId id, const CanFrame& frame, std::string* why) {
  return impl_->UpdateJob(id, frame, why);
}
bool FanOut::DeleteJob(SubscriberId id, std::uint32_t canId, bool isExtended) {
  return impl_->DeleteJob(id, canId, isExtended);
}
std::string FanOut::StopChannel(int channel) { return impl_->Control(channel, nullptr); }
std::string FanOut::StartChannel(int channel, const tools::ChannelSetup& setup) {
  return impl_->Control(channel, &setup);
}
ChannelSnapshot FanOut::Channel(int channel) const {
  const ServedChannel* c = impl_->Channel(channel);
  // An unknown index gives a default snapshot, whose index is 0 too; the empty name tells it from
  // channel 0.
  return c == nullptr ? ChannelSnapshot{} : c->Snapshot();
}
std::vector<AdapterSnapshot> FanOut::Adapters() const { return impl_->Adapters(); }
void FanOut::OnAdapterChange(std::function<void(std::uint32_t, bool)> watcher) {
  impl_->watcher_ = std::move(watcher);
}

}  // namespace korlin::hub

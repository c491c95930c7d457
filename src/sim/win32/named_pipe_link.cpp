// SPDX-License-Identifier: MIT

#include "sim/win32/named_pipe_link.h"

#include <algorithm>

#include "sim/win32/served_interface.h"
#include "sim/wire.h"

namespace korlin::sim {
namespace {

PipeServer::Options LinkOptions() {
  PipeServer::Options options;
  // No time limit is needed: a blocked write also waits for the pipe's stop event, so stopping the
  // pipe ends it.
  options.sendWaitMs = INFINITE;
  options.keepReceived = false;     // the model records what it wants
  options.oneClientPerPipe = true;  // one host per adapter
  return options;
}

bool FromHost(int pipe) {
  return pipe == static_cast<int>(PipeRole::kCommands) ||
         pipe == static_cast<int>(PipeRole::kFramesOut);
}

}  // namespace

// served_ is the last member, so everything the callbacks use is constructed before it and
// destroyed after it.
NamedPipeHostLink::NamedPipeHostLink(std::string instance, std::string reference,
                                     HostLinkModel& model)
    : model_(model),
      served_(std::make_unique<ServedInterface>(
          std::move(instance), std::move(reference), LinkOptions(),
          PipeServer::Callbacks{
              [this](int pipe, const std::uint8_t* data, std::size_t size,
                     PipeServer::Message& reply) { OnMessage(pipe, data, size, reply); },
              [this](int pipe) { return HoldsReads(pipe); }})) {}

NamedPipeHostLink::~NamedPipeHostLink() { Unplug(); }

bool NamedPipeHostLink::Publish(std::string* error) {
  std::lock_guard<std::mutex> life(lifecycleMutex_);
  if (published_.load()) return true;
  if (!served_->ok()) {
    if (error) *error = "cannot register or link the device interface " + served_->instance();
    return false;
  }
  if (!served_->Plug()) {
    // Cleaned up here because published_ is still false, and this link's own Unplug would return
    // without doing anything.
    served_->Unplug();
    if (error)
      *error = "cannot serve the pipes of " + served_->pipes().PipeName(PipeServer::kControl);
    return false;
  }
  published_.store(true);
  return true;
}

void NamedPipeHostLink::Unplug() {
  std::lock_guard<std::mutex> life(lifecycleMutex_);
  // The exchange lets only one call do the work, so the destructor may follow an explicit Unplug.
  if (!published_.exchange(false)) return;
  served_->Unplug();
}

// The error text is dropped; a failure shows only in Published().
void NamedPipeHostLink::Replug() { Publish(nullptr); }

const std::string& NamedPipeHostLink::Path() const { return served_->path(); }

bool NamedPipeHostLink::Send(PipeRole pipe, const std::uint8_t* data, std::size_t size) {
  if (pipe != PipeRole::kResponses && pipe != PipeRole::kFramesIn) return false;
  PipeServer& pipes = served_->pipes();
  const int index = static_cast<int>(pipe);
  if (pipes.Send(index, data, size)) return true;
  // A reply answers a command a host has written. Each pipe has a thread of
  // its own, so the host's response pipe may be connected but not yet taken
  // in: the reply waits for it (no longer than the host waits for the
  // reply) rather than going to nobody.
  constexpr DWORD kReplyWaitMs = 1000;
  // Only responses get a second try; a frame that reaches no host is reported as false at once.
  // The server marks a client connected before it counts it, so after a successful wait Send can
  // reach that client.
  return pipe == PipeRole::kResponses && pipes.WaitForConnected(index, 1, kReplyWaitMs) &&
         pipes.Send(index, data, size);
}

void NamedPipeHostLink::OnMessage(int pipe, const std::uint8_t* data, std::size_t size,
                                  std::vector<std::uint8_t>& reply) {
  if (pipe == PipeServer::kControl) {
    // A shorter message holds no whole code and gets no answer, since an empty reply is not
    // written.
    if (size < 4) return;
    reply.resize(4);
    PutLe32(reply.data(), model_.OnControlRequest(GetLe32(data)));
  } else if (FromHost(pipe)) {
    model_.OnHostMessage(static_cast<PipeRole>(pipe), data, size);
  }
  // Anything a host writes on an adapter-to-host pipe is ignored.
}

// The server asks before each read and again before handing a message on, and repeats the question
// while the answer is true. The control pipe is never held.
bool NamedPipeHostLink::HoldsReads(int pipe) const {
  return FromHost(pipe) && model_.IsStalled(static_cast<PipeRole>(pipe));
}

int NamedPipeHostLink::Connections(PipeRole pipe) const {
  return served_->pipes().Connected(static_cast<int>(pipe));
}

bool NamedPipeHostLink::WaitForHost(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (PipeRole pipe : {PipeRole::kResponses, PipeRole::kFramesIn}) {
    // Both waits share one deadline: of 500 ms, a response pipe that connects after 300 ms leaves
    // 200 ms for the other. A negative rest is raised to 0 below, as it would turn into a huge
    // DWORD.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!served_->pipes().WaitForConnected(
            static_cast<int>(pipe), 1, static_cast<DWORD>(std::max<long long>(0, left.count()))))
      return false;
  }
  return true;
}

// Returns once the pipe's threads have ended, so it must not be called from a callback on that
// pipe. published_ stays true.
void NamedPipeHostLink::Withdraw(PipeRole pipe) {
  std::lock_guard<std::mutex> life(lifecycleMutex_);
  served_->pipes().Stop(static_cast<int>(pipe));
}

}  // namespace korlin::sim

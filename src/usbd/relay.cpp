// SPDX-License-Identifier: MIT

#include "usbd/relay.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "device_directory/adapter_entries.h"

namespace korlin::usbd {
namespace {

namespace monitor = device_directory::monitor;

using device_directory::kSocketNames;
// Relays between the sockets of one adapter directory and the adapter's four bulk endpoints. A
// host's messages are read straight into free OUT transfers; when none is free the socket is not
// watched, so the host waits. A finished IN transfer passes through OnTransferDone and Deliver
// into `held`, and is submitted again only after Flush has sent its bytes. Stalled endpoints,
// failed IN transfers and resting listeners come back through OnTimer, which works only while
// timed_ is set. After Withdraw nothing is started again, and Finished tells when the last
// cancelled transfer has come back.
constexpr int kControlListener = device_directory::kControlSocket;
constexpr int kMonitorListener = device_directory::kMonitorSocket;
// epoll reports EPOLLHUP and EPOLLERR unasked, but EPOLLRDHUP only on request, hence its place in
// the interests set below.
constexpr std::uint32_t kHangUp = EPOLLHUP | EPOLLRDHUP | EPOLLERR;
// The tag of a pipe's halt-clearing transfer (pipe * 256 + this).
constexpr int kHaltTag = 255;

// Pipes 0 and 2 run from adapter to host, 1 and 3 from host to adapter; AssignPipes holds the
// endpoints to the same pattern.
bool IsInPipe(int pipe) { return pipe == 0 || pipe == 2; }

std::string Hex8(std::uint8_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", v);
  return text;
}

// True when the peer has closed (or shut down) the connection.
bool PeerGone(int fd) {
  // Asks without waiting. It is needed because an empty message also reads as 0 bytes, so a recv
  // of 0 does not by itself prove that the peer has closed.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

std::string EndpointText(const Endpoint& e) {
  static constexpr const char* kTypes[4] = {"control", "isochronous", "bulk", "interrupt"};
  // The low two bits of the attributes are the transfer type, so the mask also keeps the index
  // inside the table.
  return Hex8(e.address) + " " + kTypes[e.attributes & 3] + (e.IsIn() ? " IN" : " OUT");
}

}  // namespace

// Takes the first four endpoints when `order` is empty, else those at the addresses it names. A
// non-empty `order` must hold an address for each pipe, as order[pipe] is read unchecked. On
// false, `pipes` may be partly filled.
bool AssignPipes(const std::vector<Endpoint>& endpoints, const std::vector<std::uint8_t>& order,
                 std::array<Endpoint, kPipeCount>* pipes, std::string* error) {
  std::string has;
  for (const Endpoint& e : endpoints) has += (has.empty() ? "" : ", ") + EndpointText(e);
  const std::string what = "has " + std::to_string(endpoints.size()) + " endpoint" +
                           (endpoints.size() == 1 ? "" : "s") + (has.empty() ? "" : ": " + has);
  // An address listed twice would put two pipes on one endpoint.
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (endpoints[i].address == endpoints[j].address) {
        *error = what + "; endpoint " + Hex8(endpoints[i].address) + " is listed twice";
        return false;
      }
    }
  }
  for (int pipe = 0; pipe < kPipeCount; ++pipe) {
    for (int other = 0; other < pipe && !order.empty(); ++other) {
      if (order[other] == order[pipe]) {
        *error = "endpoint " + Hex8(order[pipe]) + " is named for two pipes";
        return false;
      }
    }
    const Endpoint* found = nullptr;
    if (order.empty()) {
      // With too few endpoints `found` stays null and the check below fails; endpoints beyond the
      // fourth are ignored.
      if (static_cast<std::size_t>(pipe) < endpoints.size()) found = &endpoints[pipe];
    } else {
      for (const Endpoint& e : endpoints) {
        if (e.address == order[pipe]) found = &e;
      }
    }
    // A packet size of 0 must be refused here, because ReadMessages divides by it.
    if (found == nullptr || !found->IsBulk() || found->IsIn() != IsInPipe(pipe) ||
        found->maxPacketSize == 0) {
      *error = what + "; PIPE00 to PIPE03 need bulk IN, OUT, IN, OUT" +
               (order.empty() ? std::string(" in descriptor order") : " at the endpoints named");
      return false;
    }
    (*pipes)[pipe] = *found;
  }
  return true;
}

AdapterRelay::AdapterRelay(std::string name, std::unique_ptr<UsbInterface> usb,
                           const std::array<Endpoint, kPipeCount>& endpoints, EventLoop& loop,
                           const Log& log, RelayLimits limits)
    : name_(std::move(name)),
      usb_(std::move(usb)),
      loop_(loop),
      log_(log),
      limits_(limits),
      controls_(limits.controlConnections + 1),  // and the claim's own
      observers_(limits.observers),
      outMessages_(limits.outTransfers),
      outBuffers_(limits.outTransfers),
      outBatch_(limits.outTransfers) {
  for (int pipe = 0; pipe < kPipeCount; ++pipe) {
    Pipe& p = pipes_[pipe];
    p.endpoint = endpoints[pipe];
    const bool in = IsInPipe(pipe);
    // The three OUT batch arrays have limits.outTransfers entries as well, so ReadMessages can
    // offer every transfer of a pipe at once.
    const std::size_t count = in ? limits_.inTransfers : limits_.outTransfers;
    const std::size_t size =
        in ? (pipe == 0 ? kResponseTransferSize : kFramesInTransferSize) : kOutMessageLimit;
    for (std::size_t i = 0; i < count; ++i) {
      // The tag leads a completion back to its pipe: transfer 3 of pipe 2 has tag 515, and 515 /
      // 256 is 2. An index above 255 would run into the next pipe's tags.
      p.transfers.push_back(
          usb_->NewTransfer(p.endpoint.address, size, *this, pipe * 256 + static_cast<int>(i)));
    }
    // A transfer is held at most once, so this room is enough and Deliver's push_back does not
    // allocate.
    p.held.reserve(count);
    p.halt = usb_->NewHaltClear(p.endpoint.address, *this, pipe * 256 + kHaltTag);
  }
  auto init = [this](Socket& s, Kind kind, int index) {
    s.relay = this;
    s.kind = kind;
    s.index = index;
  };
  // Listeners are indexed as in kSocketNames, where the pipes are 1 to 4, so a pipe's number is
  // its listener's index less one.
  for (int i = 0; i < 6; ++i) init(listeners_[i], Kind::kListener, i);
  for (int i = 0; i < kPipeCount; ++i) init(hosts_[i], Kind::kHost, i);
  for (std::size_t i = 0; i < controls_.size(); ++i) init(controls_[i], Kind::kControl, int(i));
  for (std::size_t i = 0; i < observers_.size(); ++i) {
    init(observers_[i].socket, Kind::kObserver, static_cast<int>(i));
  }
}

// The transfers go before the interface that made them. The log's counts are keyed by this
// object's address, so they are settled before another relay can get the same address.
AdapterRelay::~AdapterRelay() {
  if (!withdrawn_) Withdraw();
  for (Pipe& p : pipes_) {
    p.transfers.clear();
    p.halt.reset();
  }
  usb_.reset();
  log_.Forget(this);
}

std::string AdapterRelay::PipeText(int pipe) const { return name_ + " " + kSocketNames[1 + pipe]; }

bool AdapterRelay::Publish(const DeviceRoot& root, gid_t group, std::string* error) {
  if (!directory_.Create(root, name_, group, error)) return false;
  // The pipes and the monitor first, then the driver's name; `control` last,
  // for an adapter is present once it exists.
  for (int i : {1, 2, 3, 4, kMonitorListener, kControlListener}) {
    if (i == kControlListener && !directory_.WriteFile(device_directory::kDriverFileName,
                                                       std::string(kDriverName) + "\n", error)) {
      directory_.Remove();
      return false;
    }
    listeners_[i].fd.fd = directory_.Listen(kSocketNames[i], error);
    if (listeners_[i].fd.fd < 0) {
      for (Socket& s : listeners_) CloseSocket(s);
      directory_.Remove();
      return false;
    }
    loop_.SetInterest(listeners_[i].fd, EPOLLIN, listeners_[i]);
  }
  return true;
}

void AdapterRelay::Withdraw() {
  if (withdrawn_) return;
  // Set before anything is cancelled, so OnTransferDone ignores the completions that follow and
  // SubmitIn starts nothing more.
  withdrawn_ = true;
  directory_.Remove();
  for (Socket& s : listeners_) CloseSocket(s);
  for (Socket& s : hosts_) {
    // Unlike close, shutdown ends the connection even if another descriptor still refers to the
    // same socket.
    if (s.fd.fd >= 0) ::shutdown(s.fd.fd, SHUT_RDWR);
    CloseSocket(s);
  }
  for (Socket& s : controls_) CloseControl(s);
  for (Observer& o : observers_) CloseSocket(o.socket);
  observersOpen_ = 0;
  retries_.clear();
  for (Pipe& p : pipes_) {
    p.held.clear();
    p.resuming = false;
    for (auto& t : p.transfers) {
      // Cancel only asks: the transfer stays in flight until its completion comes back, which is
      // what Finished waits for.
      if (t->InFlight()) t->Cancel();
    }
    if (p.halt->InFlight()) p.halt->Cancel();
  }
}

bool AdapterRelay::Finished() const {
  if (!withdrawn_) return false;
  for (const Pipe& p : pipes_) {
    if (p.halt->InFlight()) return false;
    for (const auto& t : p.transfers) {
      if (t->InFlight()) return false;
    }
  }
  return true;
}

void AdapterRelay::Socket::OnReady(std::uint32_t events) {
  switch (kind) {
    case Kind::kListener:
      relay->Accept(*this);
      break;
    case Kind::kHost:
      relay->OnHostReady(index, events);
      break;
    case Kind::kControl:
      relay->OnControlReady(*this, events);
      break;
    case Kind::kObserver:
      relay->OnObserverReady(*this, events);
      break;
  }
}

bool AdapterRelay::NearDescriptorLimit(int fd) const {
  // Descriptors are numbered from the lowest free one, so a new one this
  // high means nearly all below it are taken.
  rlimit limit{};
  // Read anew for each connection. With a limit of 1024 and a reserve of 32, descriptor 991 is
  // accepted and 992 refused; with no limit, or one that cannot be read, nothing is refused.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + static_cast<rlim_t>(limits_.descriptorReserve) >= limit.rlim_cur;
}

void AdapterRelay::Accept(Socket& listener) {
  // Bounded, so a flood of connections cannot keep the one thread from the other descriptors.
  for (int taken = 0; taken < limits_.perTurn; ++taken) {
    const int fd = ::accept4(listener.fd.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal, or a client that gave up while queued, says nothing about the next connection.
      // It still uses up one of the turn's tries.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Nothing can be accepted until a descriptor is free: the listener
        // rests a moment rather than waking the loop at once again.
        listenersPausedUntil_[listener.index] = Clock::now() + std::chrono::milliseconds(100);
        timed_ = true;
        loop_.SetInterest(listener.fd, 0, listener);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        const int error = errno;
        Limited(kAcceptFailed, listener.index, [&] {
          return name_ + ": accept on " + kSocketNames[listener.index] +
                 " failed: " + std::strerror(error);
        });
      }
      return;
    }
    // Judged after accepting, since the new descriptor's number is the measure; closing it tells
    // the client at once instead of leaving it in the queue.
    if (NearDescriptorLimit(fd)) {
      ::close(fd);
      Limited(kNearDescriptorLimit, listener.index, [&] {
        return name_ + ": " + kSocketNames[listener.index] +
               " connection refused: the daemon is near its limit of open descriptors";
      });
      continue;
    }
    if (listener.index >= 1 && listener.index <= kPipeCount) {
      TakeHost(listener.index - 1, fd);
      continue;
    }
    Socket* slot = nullptr;
    if (listener.index == kControlListener) {
      // A held claim's connection does not count against the limit.
      std::size_t open = 0;
      // controls_ has one slot more than the limit. With a limit of 4 there are 5 slots, so the
      // claim's connection and 4 others fit, and a slot is free whenever `open` is below 4.
      for (Socket& s : controls_) {
        if (s.fd.fd < 0 && slot == nullptr) slot = &s;
        if (s.fd.fd >= 0 && !claim_.Holds(s.fd.fd)) ++open;
      }
      if (open >= limits_.controlConnections) slot = nullptr;
    } else {
      for (Observer& o : observers_) {
        if (o.socket.fd.fd < 0 && slot == nullptr) {
          slot = &o.socket;
          // The slot's new observer must not start with the losses of the one before it.
          o.lost = 0;
        }
      }
    }
    if (slot == nullptr) {
      Limited(kRefused, listener.index, [&] {
        return name_ + ": " + kSocketNames[listener.index] +
               " connection refused: too many open at once";
      });
      ::close(fd);
      continue;
    }
    slot->fd.fd = fd;
    // Monitor does nothing while this count is 0, so it has to go down wherever an observer's
    // socket is closed.
    if (slot->kind == Kind::kObserver) ++observersOpen_;
    loop_.SetInterest(slot->fd, EPOLLIN | EPOLLRDHUP, *slot);
  }
}

void AdapterRelay::TakeHost(int pipe, int fd) {
  // The old hosts go before the newcomer is judged; done later, this could drop the newcomer with
  // them, or have it refused as a second host.
  if (claim_.Settle()) DropHosts();
  if (!claim_.AdmitsPipe(fd)) {
    Limited(kNotTheHolder, pipe,
            [&] { return PipeText(pipe) + ": refused (only the process that holds the claim)"; });
    ::close(fd);
    return;
  }
  Socket& host = hosts_[pipe];
  // A host that closed just before its new open connected is gone already.
  if (host.fd.fd >= 0 && PeerGone(host.fd.fd)) DropHost(pipe);
  if (host.fd.fd >= 0) {
    Limited(kSecondHost, pipe,
            [&] { return PipeText(pipe) + ": second host refused (one host at a time)"; });
    ::close(fd);
    return;
  }
  host.fd.fd = fd;
  log_.Transfer([&] { return PipeText(pipe) + ": host connected"; });
  // The adapter is read only for a host. Transfers still coming back from the last host's cancel
  // are skipped here and submitted again by OnTransferDone; a pipe in its back-off is started by
  // Resume.
  if (IsInPipe(pipe) && !pipes_[pipe].resuming) {
    for (auto& t : pipes_[pipe].transfers) {
      if (!t->InFlight()) SubmitIn(*t);
    }
  }
  UpdateHostInterest(pipe);
}

void AdapterRelay::DropHost(int pipe) {
  Socket& host = hosts_[pipe];
  if (host.fd.fd < 0) return;
  CloseSocket(host);
  log_.Transfer([&] { return PipeText(pipe) + ": host left"; });
  // OUT transfers already submitted are left to finish, so what the host wrote before it left
  // still reaches the adapter.
  if (!IsInPipe(pipe)) return;
  Pipe& p = pipes_[pipe];
  if (!p.held.empty()) {
    log_.Transfer([&] {
      return PipeText(pipe) + ": " + std::to_string(p.held.size()) +
             " transfer(s) not taken by the host that left";
    });
  }
  p.held.clear();
  // There is nobody to retry for, and a later host has every idle transfer submitted by TakeHost.
  retries_.erase(std::remove_if(retries_.begin(), retries_.end(),
                                [pipe](const auto& r) { return r.second->Tag() / 256 == pipe; }),
                 retries_.end());
  for (auto& t : p.transfers) {
    if (t->InFlight()) t->Cancel();
  }
}

void AdapterRelay::UpdateHostInterest(int pipe) {
  Socket& host = hosts_[pipe];
  if (host.fd.fd < 0) return;
  std::uint32_t events = 0;
  if (IsInPipe(pipe)) {
    // EPOLLOUT is asked for only while something is held: a socket with room is always writable
    // and would wake the loop at every turn.
    events = EPOLLIN | EPOLLRDHUP | (pipes_[pipe].held.empty() ? 0u : std::uint32_t{EPOLLOUT});
  } else if (FreeOut(pipes_[pipe]) != nullptr) {
    events = EPOLLIN | EPOLLRDHUP;  // else nothing: the host's writes wait
  }
  loop_.SetInterest(host.fd, events, host);
}

void AdapterRelay::OnHostReady(int pipe, std::uint32_t events) {
  if (hosts_[pipe].fd.fd < 0) return;
  // A hang-up is not acted on here for an OUT pipe: ReadMessages first takes what was written
  // before the close, then finds the close itself.
  if (!IsInPipe(pipe)) {
    ReadMessages(pipe);
    return;
  }
  if (events & EPOLLOUT) Flush(pipe);
  // Flush may have dropped the host.
  if (hosts_[pipe].fd.fd < 0) return;
  if (events & EPOLLIN) {
    // Nothing a host writes on an adapter-to-host pipe goes anywhere.
    std::uint8_t scrap[256];
    for (int taken = 0; taken < limits_.perTurn; ++taken) {
      const ssize_t n = ::recv(hosts_[pipe].fd.fd, scrap, sizeof scrap, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n == 0 && PeerGone(hosts_[pipe].fd.fd)) {
        DropHost(pipe);
        return;
      }
      if (n < 0 && errno != EAGAIN) {
        DropHost(pipe);
        return;
      }
      break;
    }
  }
  if (events & kHangUp) DropHost(pipe);
}

Transfer* AdapterRelay::FreeOut(const Pipe& p) {
  // While the endpoint's halt is cleared (and for the back-off after it),
  // nothing more goes out.
  if (p.halt->InFlight() || p.resuming) return nullptr;
  for (const auto& t : p.transfers) {
    if (!t->InFlight()) return t.get();
  }
  return nullptr;
}

void AdapterRelay::ReadMessages(int pipe) {
  Pipe& p = pipes_[pipe];
  const int fd = hosts_[pipe].fd.fd;
  // Every free transfer is a buffer for one message, and one recvmmsg takes
  // as many messages as are waiting: a message costs one system call here.
  std::size_t free = 0;
  if (FreeOut(p) != nullptr) {
    for (auto& t : p.transfers) {
      if (t->InFlight()) continue;
      // Busy transfers are skipped, so message i need not belong to transfer i: with transfers 0
      // and 2 in flight, message 0 lands in transfer 1.
      outBatch_[free] = t.get();
      outBuffers_[free] = {t->Buffer(), t->Capacity()};
      outMessages_[free] = {};
      outMessages_[free].msg_hdr.msg_iov = &outBuffers_[free];
      outMessages_[free].msg_hdr.msg_iovlen = 1;
      ++free;
    }
  }
  // Taking the socket out of the loop keeps unread messages from waking it again and again;
  // OnTransferDone or Resume puts it back.
  if (free == 0) {
    UpdateHostInterest(pipe);
    return;
  }
  int n;
  do {
    // MSG_TRUNC makes msg_len the message's full length, not the bytes that fitted, and the size
    // check below depends on that.
    n = ::recvmmsg(fd, outMessages_.data(), static_cast<unsigned>(free), MSG_DONTWAIT | MSG_TRUNC,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) DropHost(pipe);
    return;
  }
  // A host that has closed reads as empty messages after its last one; an
  // empty message before one with bytes is the host's own (an empty
  // transfer), and what it wrote before it closed still goes out.
  int messages = n;
  // With lengths 10, 0, 20, 0, 0 and the peer gone, `messages` falls from 5 to 3: the inner empty
  // message is still sent and the last two count as the close. With a living peer, trailing empty
  // messages are sent as well.
  const bool closed = n > 0 && outMessages_[n - 1].msg_len == 0 && PeerGone(fd);
  while (closed && messages > 0 && outMessages_[messages - 1].msg_len == 0) --messages;
  for (int i = 0; i < messages; ++i) {
    Transfer* t = outBatch_[i];
    const std::size_t size = outMessages_[i].msg_len;
    // Dropped whole, since its tail was already cut off by the read; the transfer stays free for a
    // later message.
    if (size > t->Capacity()) {
      Limited(kOversized, pipe, [&] {
        return PipeText(pipe) + ": message of " + std::to_string(size) +
               " bytes dropped (at most " + std::to_string(t->Capacity()) + ")";
      });
      continue;
    }
    // A bulk transfer ends at a short packet. With 64-byte packets, 100 bytes end in a packet of
    // 36, but 128 bytes fill two exactly and need an empty one to mark the end. A size of 0 is an
    // empty packet already.
    const bool zeroPacket = size > 0 && size % p.endpoint.maxPacketSize == 0;
    if (!t->Submit(size, zeroPacket)) {
      if (DeviceGone(t->Status())) return;
      Limited(kCouldNotStart, pipe, [&] {
        return PipeText(pipe) + ": transfer of " + std::to_string(size) +
               " bytes could not start: " + TransferStatusText(t->Status());
      });
      continue;
    }
    log_.Transfer([&] {
      return PipeText(pipe) + ": OUT " + std::to_string(size) + " bytes" +
             (zeroPacket ? " + zero-length packet" : "");
    });
    // Observers see an OUT message only once its transfer has started, not the dropped or refused
    // ones.
    if (pipe == 3) Monitor(pipe, t->Buffer(), size);
  }
  if (closed) {
    DropHost(pipe);
    return;
  }
  UpdateHostInterest(pipe);
}

void AdapterRelay::Flush(int pipe) {
  Pipe& p = pipes_[pipe];
  Socket& host = hosts_[pipe];
  while (!p.held.empty() && host.fd.fd >= 0) {
    Transfer* t = p.held.front();
    const ssize_t n = ::send(host.fd.fd, t->Buffer(), t->Actual(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // held until the host reads
      DropHost(pipe);
      return;
    }
    // Taken from the front, so the host gets the data in the order it was held, and removed before
    // SubmitIn, which refuses a transfer that is still held.
    p.held.erase(p.held.begin());
    SubmitIn(*t);
  }
  UpdateHostInterest(pipe);
}

// Does nothing for a transfer that is in flight, held or without a host, so TakeHost, Resume and
// the retries can call it without sorting their transfers first.
void AdapterRelay::SubmitIn(Transfer& t) {
  const int pipe = t.Tag() / 256;
  if (withdrawn_ || hosts_[pipe].fd.fd < 0 || t.InFlight()) return;
  // A transfer whose message waits for the host goes again once it has gone
  // (Flush); a retry or a resumed pipe that came first would overwrite it.
  const std::vector<Transfer*>& held = pipes_[pipe].held;
  if (std::find(held.begin(), held.end(), &t) != held.end()) return;
  if (t.Submit(t.Capacity(), false) || DeviceGone(t.Status())) return;
  Limited(kCouldNotStart, pipe, [&] {
    return PipeText(pipe) + ": IN transfer could not start: " + TransferStatusText(t.Status());
  });
  ScheduleRetry(t);
}

// A test with a side effect: it also records the trouble, so a caller only has to stop what it was
// doing.
bool AdapterRelay::DeviceGone(TransferStatus status) {
  if (status != TransferStatus::kNoDevice) return false;
  trouble_ = "the device is gone";
  return true;
}

void AdapterRelay::ScheduleRetry(Transfer& t) {
  retries_.emplace_back(Clock::now() + limits_.retryDelay, &t);
  timed_ = true;
}

// A listener's time at the clock's zero point means that it is not resting.
bool AdapterRelay::AnyTimer() const {
  if (!retries_.empty()) return true;
  for (const Pipe& p : pipes_) {
    if (p.resuming) return true;
  }
  for (const auto& until : listenersPausedUntil_) {
    if (until != Clock::time_point{}) return true;
  }
  return false;
}

// The earliest of all pending times: 0 when it has passed, -1 when there is none. timed_ spares
// the search while nothing is pending.
int AdapterRelay::TimeoutMs(Clock::time_point now) const {
  if (!timed_) return -1;
  std::optional<Clock::time_point> due;
  auto consider = [&](Clock::time_point at) {
    if (!due || at < *due) due = at;
  };
  for (const auto& r : retries_) consider(r.first);
  for (const Pipe& p : pipes_) {
    if (p.resuming) consider(p.resumeAt);
  }
  for (const auto& until : listenersPausedUntil_) {
    if (until != Clock::time_point{}) consider(until);
  }
  if (!due) return -1;
  if (*due <= now) return 0;
  // Rounded up: 0.4 ms cut down to 0 would make the loop spin until the time came.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*due - now).count());
}

void AdapterRelay::OnTimer(Clock::time_point now) {
  // timed_ may be set with nothing left to do, as when DropHost removed the last retry, but every
  // place that sets a time sets it too, so no due time is missed.
  if (withdrawn_ || !timed_) return;
  OnTimerDue(now);
  timed_ = AnyTimer();  // what is left, and what the due ones set again
}

void AdapterRelay::OnTimerDue(Clock::time_point now) {
  for (std::size_t i = 0; i < listenersPausedUntil_.size(); ++i) {
    if (listenersPausedUntil_[i] == Clock::time_point{} || listenersPausedUntil_[i] > now) {
      continue;
    }
    listenersPausedUntil_[i] = {};
    // If descriptors are still short, the next failed accept puts the listener to rest for another
    // 100 ms.
    loop_.SetInterest(listeners_[i].fd, EPOLLIN, listeners_[i]);
  }
  for (int pipe = 0; pipe < kPipeCount; ++pipe) {
    if (pipes_[pipe].resuming && pipes_[pipe].resumeAt <= now) Resume(pipe);
  }
  if (retries_.empty()) return;
  // Taken out first: a retry that fails again is scheduled anew.
  std::array<Transfer*, 64> due;
  std::size_t count = 0;
  retries_.erase(std::remove_if(retries_.begin(), retries_.end(),
                                [&](const auto& r) {
                                  // When more are due than the array holds, the rest stay in
                                  // retries_ with their time already passed, so TimeoutMs gives 0
                                  // and the next turn takes them.
                                  if (r.first > now || count == due.size()) return false;
                                  due[count++] = r.second;
                                  return true;
                                }),
                 retries_.end());
  for (std::size_t i = 0; i < count; ++i) SubmitIn(*due[i]);
}

void AdapterRelay::OnStall(int pipe) {
  Pipe& p = pipes_[pipe];
  const bool in = IsInPipe(pipe);
  // The transfer waits for the clear (Resume). Those queued behind it stall
  // too: one clear serves them all.
  if (p.halt->InFlight() || p.resuming) return;
  // Counted once per clear, not per transfer: four queued transfers that stall while one clear or
  // its back-off runs add 1.
  ++p.stalls;
  Limited(kStalled, pipe, [&] {
    return PipeText(pipe) + ": endpoint " + Hex8(p.endpoint.address) +
           " stalled; clearing the halt" + (in ? "" : "; the message was not delivered");
  });
  // A clear that cannot even start is handled like one that failed, so the back-off and the stall
  // limit still apply.
  if (!p.halt->Submit(0, false)) OnHaltCleared(pipe, p.halt->Status());
}

void AdapterRelay::OnHaltCleared(int pipe, TransferStatus status) {
  Pipe& p = pipes_[pipe];
  if (DeviceGone(status)) return;
  // Not the end of the pipe: it is tried again after the delay, and if the endpoint still stalls,
  // the count climbs towards the limit.
  if (status != TransferStatus::kCompleted) {
    Limited(kStalled, pipe, [&] {
      return PipeText(pipe) + ": clearing the halt of endpoint " + Hex8(p.endpoint.address) +
             " failed: " + TransferStatusText(status);
    });
  }
  // The pipe is not resumed after this. A completed transfer on the pipe sets the count back to 0,
  // so only stalls with no success between them add up.
  if (p.stalls >= limits_.stallLimit) {
    trouble_ = "endpoint " + Hex8(p.endpoint.address) + " of " + kSocketNames[1 + pipe] +
               " stalled " + std::to_string(p.stalls) + " times in a row";
    return;
  }
  // The first stall is retried at once; each one after it waits twice as
  // long as the one before, so a device that keeps stalling costs little.
  const int shift = std::min(p.stalls - 2, 7);
  const auto delay = p.stalls < 2 ? std::chrono::milliseconds(0)
                                  : std::min(std::chrono::milliseconds(10 << shift),
                                             std::chrono::milliseconds(1000));
  p.resuming = true;
  timed_ = true;
  p.resumeAt = Clock::now() + delay;
  if (delay.count() == 0) Resume(pipe);
}

void AdapterRelay::Resume(int pipe) {
  Pipe& p = pipes_[pipe];
  // Cleared first, because FreeOut offers nothing while it is set and the host's socket would stay
  // unwatched.
  p.resuming = false;
  if (IsInPipe(pipe)) {
    // Every idle transfer goes again: those that stalled, and all of them
    // for a host that came meanwhile.
    for (auto& t : p.transfers) SubmitIn(*t);
  } else {
    UpdateHostInterest(pipe);
  }
}

void AdapterRelay::OnTransferDone(Transfer& t) {
  const int pipe = t.Tag() / 256;
  Pipe& p = pipes_[pipe];
  const bool in = IsInPipe(pipe);
  if (withdrawn_) return;
  const TransferStatus status = t.Status();
  // The halt-clearing transfer has its pipe's number in its tag as well, so it is told apart here,
  // before its status could be taken for that of a data transfer.
  if (&t == p.halt.get()) {
    OnHaltCleared(pipe, status);
    return;
  }
  if (DeviceGone(status)) return;
  if (status == TransferStatus::kStall) {
    OnStall(pipe);
  } else if (in && status == TransferStatus::kOverflow && t.Actual() > 0) {
    // What fit is the adapter's data all the same; the rest is lost on the bus.
    Limited(kTransferFailed, pipe, [&] {
      return PipeText(pipe) + ": the adapter sent more than a " + std::to_string(t.Capacity()) +
             "-byte transfer; the host gets the first " + std::to_string(t.Actual()) + " bytes";
    });
    Deliver(t);
  } else if (status != TransferStatus::kCompleted && status != TransferStatus::kCancelled) {
    Limited(kTransferFailed, pipe, [&] {
      return PipeText(pipe) + ": transfer failed: " + TransferStatusText(status) +
             (in ? "" : "; the message was not delivered");
    });
    // Only reading is tried again, after a delay so that a lasting error does not spin; a failed
    // OUT message is not sent twice.
    if (in) ScheduleRetry(t);
  } else {
    // A cancelled transfer says nothing about the endpoint, so it leaves the count alone.
    if (status == TransferStatus::kCompleted) p.stalls = 0;
    if (in) {
      // A cancelled transfer may still have brought data.
      if (t.Actual() == 0) {
        // Nothing arrived, so the host is sent no empty message and the transfer goes straight
        // back to the adapter.
        SubmitIn(t);
      } else {
        Deliver(t);
      }
    }
  }
  // A transfer may be free again, so a host that was left waiting is watched once more; during a
  // halt FreeOut still keeps it out.
  if (!in) UpdateHostInterest(pipe);
}

void AdapterRelay::Deliver(Transfer& t) {
  const int pipe = t.Tag() / 256;
  Pipe& p = pipes_[pipe];
  log_.Transfer([&] { return PipeText(pipe) + ": IN " + std::to_string(t.Actual()) + " bytes"; });
  // Observers get the data even when no host is there to take it.
  if (pipe == 2) Monitor(pipe, t.Buffer(), t.Actual());
  if (hosts_[pipe].fd.fd < 0) {
    log_.Transfer([&] {
      return PipeText(pipe) + ": no host; " + std::to_string(t.Actual()) + " bytes not delivered";
    });
    // The transfer stays idle until TakeHost submits it for the next host.
    return;
  }
  p.held.push_back(&t);
  // If others are held already, an earlier send found the socket full, and EPOLLOUT will bring
  // Flush back for all of them.
  if (p.held.size() == 1) Flush(pipe);
}

void AdapterRelay::OnControlReady(Socket& s, std::uint32_t events) {
  std::uint8_t request[64];
  for (int taken = 0; taken < limits_.perTurn; ++taken) {
    const ssize_t n = ::recv(s.fd.fd, request, sizeof request, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) CloseControl(s);
      return;
    }
    // An empty message from a living peer is not a close; it falls through to the length check and
    // is passed over.
    if (n == 0 && ((events & kHangUp) || PeerGone(s.fd.fd))) {
      CloseControl(s);
      return;
    }
    // Too short to hold a code, so it gets no answer.
    if (n < 4) continue;
    // The code is little-endian: bytes 01 02 03 04 make 0x04030201. What follows the first four
    // bytes is not looked at.
    const std::uint32_t code = static_cast<std::uint32_t>(request[0]) | (request[1] << 8) |
                               (request[2] << 16) | (static_cast<std::uint32_t>(request[3]) << 24);
    AnswerControl(s, code);
  }
}

void AdapterRelay::AnswerControl(Socket& s, std::uint32_t code) {
  if (claim_.Settle()) DropHosts();
  std::uint8_t reply[device_directory::kClaimAnswerSize] = {};
  std::size_t size = claim_.Answer(s.fd.fd, code, reply);
  // A size of 0 leaves the answer to this relay: four bytes, of which the first is 0 for
  // kControlCode and 1 for any other code.
  if (size == 0) {
    reply[0] = code == kControlCode ? 0 : 1;
    size = 4;
  }
  ::send(s.fd.fd, reply, size, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void AdapterRelay::CloseControl(Socket& s) {
  // Released before the close, because the claim is looked up by descriptor number and a closed
  // number can be given to a new connection.
  if (claim_.Release(s.fd.fd)) DropHosts();
  CloseSocket(s);
}

void AdapterRelay::DropHosts() {
  for (int pipe = 0; pipe < kPipeCount; ++pipe) DropHost(pipe);
}

void AdapterRelay::OnObserverReady(Socket& s, std::uint32_t events) {
  std::uint8_t scrap[64];
  for (int taken = 0; taken < limits_.perTurn; ++taken) {
    const ssize_t n = ::recv(s.fd.fd, scrap, sizeof scrap, MSG_DONTWAIT);
    // What an observer writes is read and thrown away; reading goes on only to notice when it
    // leaves.
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    if ((n == 0 && ((events & kHangUp) || PeerGone(s.fd.fd))) ||
        (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      CloseSocket(s);
      --observersOpen_;
    }
    return;
  }
}

void AdapterRelay::Monitor(int pipe, const std::uint8_t* data, std::size_t size) {
  if (observersOpen_ == 0) return;
  // Read once, so every observer gets the same time for the same transfer.
  const std::uint64_t timeNs = monitor::NowNs();
  for (Observer& o : observers_) {
    if (o.socket.fd.fd < 0) continue;
    if (!monitor::SendRecord(o.socket.fd.fd, static_cast<std::uint8_t>(pipe), timeNs, data, size,
                             &o.lost)) {
      // An observer that SendRecord gives up on is closed here, and the others still get their
      // record.
      CloseSocket(o.socket);
      --observersOpen_;
    }
  }
}

}  // namespace korlin::usbd

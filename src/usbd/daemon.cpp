// SPDX-License-Identifier: MIT

#include "usbd/daemon.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace korlin::usbd {

// Turns USB arrivals and removals into relays, one for each configured interface that can be
// published. OnArrival matches ids and Publish claims the interface and adds an entry to
// adapters_; RunOnce drives the loop and the relays' timers, then calls Reap. An entry leaves in
// two steps: its relay is withdrawn first and erased only once it reports Finished, so adapters_
// can hold withdrawn relays that the other methods must skip. Start has to open the root before
// any arrival is handled, since Publish needs it.
std::string DeviceText(const UsbDevice& device, int interface) {
  char text[48];
  std::snprintf(text, sizeof text, "%04x:%04x interface %d", device.VendorId(), device.ProductId(),
                interface);
  return PortName(device, interface) + " (" + text + ")";
}

Daemon::Daemon(DaemonOptions options, UsbSystem& usb, const Log& log)
    : options_(std::move(options)), usb_(usb), log_(log), loop_(usb) {}

// Runs before the members are destroyed, so the loop and the root are still there for the relays.
// After an explicit Shutdown it finds adapters_ empty and does not wait.
Daemon::~Daemon() { Shutdown(); }

bool Daemon::Start(std::string* error) {
  if (!loop_.ok()) {
    *error = "epoll: cannot be made";
    return false;
  }
  if (!root_.Open(options_.root, error)) return false;
  // Directories an earlier run left (after a kill) would keep device
  // indices that no adapter answers.
  for (const std::string& ghost : RemoveStaleAdapters(root_)) {
    log_.Line(ghost + ": removed (left by an earlier run, served by nobody)");
  }
  std::string watching;
  for (const DeviceMatch& m : options_.devices) {
    // Even the longest int fits: 20 characters up to the number, 11 for the number and the
    // terminating null make 32.
    char text[32];
    std::snprintf(text, sizeof text, "%04x:%04x interface %d", m.vendorId, m.productId,
                  m.interface);
    watching += (watching.empty() ? "" : ", ") + std::string(text);
  }
  log_.Line("watching for " + watching);
  return usb_.Start(*this, loop_, error);
}

bool Daemon::SawAdapter() const { return sawAdapter_; }

std::size_t Daemon::PublishedCount() const {
  return static_cast<std::size_t>(std::count_if(
      adapters_.begin(), adapters_.end(), [](const Entry& e) { return !e.relay->Withdrawn(); }));
}

// There is no break: entries with the same ids but different interfaces each get a relay. The flag
// is set before Publish, so it stays true when publishing fails.
void Daemon::OnArrival(std::shared_ptr<UsbDevice> device) {
  for (const DeviceMatch& match : options_.devices) {
    if (match.vendorId == device->VendorId() && match.productId == device->ProductId()) {
      sawAdapter_ = true;
      Publish(device, match);
    }
  }
}

void Daemon::Publish(const std::shared_ptr<UsbDevice>& device, const DeviceMatch& match) {
  const std::string what = DeviceText(*device, match.interface);
  const std::string name = PortName(*device, match.interface);
  for (Entry& e : adapters_) {
    // The same device reported again under the same name keeps its running relay.
    if (e.device == device && !e.relay->Withdrawn() && e.relay->Name() == name) return;
    // The port's previous device has gone without a word.
    if (e.relay->Name() == name && !e.relay->Withdrawn()) {
      log_.Line(e.relay->Name() + ": removed (a new device arrived at its port)");
      e.relay->Withdraw();
    }
  }
  std::vector<Endpoint> endpoints;
  std::string error;
  std::array<Endpoint, kPipeCount> pipes;
  // Endpoints are read and assigned before the claim, so an unsuitable interface is never claimed.
  if (!device->InterfaceEndpoints(match.interface, &endpoints, &error) ||
      !AssignPipes(endpoints, options_.endpointOrder, &pipes, &error)) {
    log_.Line(what + ": not published: " + error);
    return;
  }
  std::unique_ptr<UsbInterface> usb = device->Claim(match.interface, &error);
  if (!usb) {
    log_.Line(what + ": not published: " + error);
    return;
  }
  auto relay =
      std::make_unique<AdapterRelay>(name, std::move(usb), pipes, loop_, log_, options_.limits);
  if (!relay->Publish(root_, options_.group, &error)) {
    log_.Line(what + ": not published: " + error);
    relay->Withdraw();
    adapters_.push_back(Entry{device, std::move(relay)});  // released once its transfers end
    return;
  }
  log_.Line(what + ": published at " + relay->Path());
  adapters_.push_back(Entry{device, std::move(relay)});
}

void Daemon::OnRemoval(const UsbDevice& device) {
  for (Entry& e : adapters_) {
    if (e.device.get() == &device && !e.relay->Withdrawn()) {
      log_.Line(e.relay->Name() + ": removed");
      e.relay->Withdraw();
    }
  }
}

void Daemon::RunOnce(int timeoutMs) {
  // The clock is read only for relays that wait for a time.
  const bool timed = std::any_of(adapters_.begin(), adapters_.end(),
                                 [](const Entry& e) { return e.relay->Timed(); });
  const auto now = timed ? AdapterRelay::Clock::now() : AdapterRelay::Clock::time_point{};
  int timeout = timeoutMs;
  // Takes the smaller wait, where a negative timeout means no limit and a negative t means nothing
  // to wait for: from -1, values of 40 and then 15 give 15.
  auto sooner = [&](int t) {
    if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
  };
  for (const Entry& e : adapters_) {
    if (e.relay->Timed()) sooner(e.relay->TimeoutMs(now));
  }
  if (log_.Limiting()) sooner(log_.FlushSuppressed(AdapterRelay::Clock::now()));
  loop_.RunOnce(timeout);
  // A relay that waits for a time hears of the time after the wait.
  if (timed) {
    // Read afresh, since the wait may have used up the time that a relay was waiting for.
    const auto after = AdapterRelay::Clock::now();
    for (Entry& e : adapters_) e.relay->OnTimer(after);
  }
  // Erasing comes after the loop's turn, so no relay is destroyed while the loop is still handing
  // out events.
  Reap();
}

// Withdraws relays that report trouble, then erases the finished ones. A relay withdrawn here but
// not yet finished stays for a later call.
void Daemon::Reap() {
  for (Entry& e : adapters_) {
    if (!e.relay->Trouble().empty() && !e.relay->Withdrawn()) {
      log_.Line(e.relay->Name() + ": removed (" + e.relay->Trouble() + ")");
      e.relay->Withdraw();
    }
  }
  adapters_.erase(std::remove_if(adapters_.begin(), adapters_.end(),
                                 [](const Entry& e) { return e.relay->Finished(); }),
                  adapters_.end());
}

void Daemon::Shutdown(int waitMs) {
  log_.FlushSuppressed(Log::Clock::time_point::max());
  for (Entry& e : adapters_) {
    if (!e.relay->Withdrawn()) {
      log_.Line(e.relay->Name() + ": withdrawn (stopping)");
      e.relay->Withdraw();
    }
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // Turns of at most 10 ms let the relays finish, and Reap empties adapters_ as they do, so the
  // wait ends early once all are gone. With a waitMs of 0 there is no turn at all.
  while (!adapters_.empty() && std::chrono::steady_clock::now() < end) {
    loop_.RunOnce(10);
    Reap();
  }
  // Transfers that never ended: their memory is left to the process's end
  // rather than freed under a completion that might still come.
  for (Entry& e : adapters_) e.relay.release();
  adapters_.clear();
}

}  // namespace korlin::usbd

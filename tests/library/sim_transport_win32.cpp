#include <windows.h>

#include <cstdio>

#include "sim/win32/device_interface.h"
#include "sim_transport.h"

namespace korlin::test {

const bool SimTransport::kControlRequestReachesAdapter = false;

// Registrations and pipe names live in the wineserver, not in a folder.
SimTransport::SimTransport() { ok_ = true; }

SimTransport::~SimTransport() = default;

// The instance name starts with the adapter's name, so that the enumeration
// lists adapters in the order of their names; the rest keeps it apart from
// the registrations of earlier tests in this process.
std::unique_ptr<SimLink> SimTransport::NewLink(const std::string& name,
                                               sim::HostLinkModel& model) const {
  return std::make_unique<SimLink>(sim::UniqueName((name + "-").c_str()), sim::UniqueName("sim"),
                                   model);
}

void SimTransport::RemovePipe(SimLink& link, sim::PipeRole pipe) { link.Withdraw(pipe); }

// The claim is a named mutex: free when creating it finds no other.
bool SimTransport::ClaimIsFree(std::uint32_t d) {
  char name[32];
  std::snprintf(name, sizeof name, "VEXKORLIN%u", static_cast<unsigned>(d));
  HANDLE mutex = CreateMutexA(/*attributes=*/nullptr, /*initialOwner=*/FALSE, name);
  const bool free = mutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
  if (mutex != nullptr) CloseHandle(mutex);
  return free;
}

}  // namespace korlin::test

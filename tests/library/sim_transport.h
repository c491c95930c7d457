// The part of the library tests' fixture that differs by system: how a
// korlin-sim adapter is published where this system's library finds it, and
// how the library's claim on a device index shows from outside.
//
//   POSIX:   a device directory of the test's own, named by KORLIN_DEVICE_DIR;
//            one PosixHostLink per adapter, a subdirectory of sockets.
//   Windows: one NamedPipeHostLink per adapter, a SetupAPI device interface
//            whose pipes this process serves (under Wine, nothing stood in).
#ifndef KORLIN_TESTS_LIBRARY_SIM_TRANSPORT_H_
#define KORLIN_TESTS_LIBRARY_SIM_TRANSPORT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "sim/host_link.h"
#if defined(_WIN32)
#include "sim/win32/named_pipe_link.h"
#else
#include "sim/posix/link.h"
#endif

namespace korlin::test {

#if defined(_WIN32)
using SimLink = sim::NamedPipeHostLink;
#else
using SimLink = sim::PosixHostLink;
#endif

class SimTransport {
 public:
  SimTransport();   // POSIX: makes the device directory and names it
  ~SimTransport();  // POSIX: removes it
  SimTransport(const SimTransport&) = delete;
  SimTransport& operator=(const SimTransport&) = delete;

  bool ok() const { return ok_; }

  // A link for the adapter called `name`, not yet published. Adapters take
  // device indices in the order of their names.
  std::unique_ptr<SimLink> NewLink(const std::string& name, sim::HostLinkModel& model) const;

  // Takes one pipe of a published adapter away, as a driver that lacks it.
  static void RemovePipe(SimLink& link, sim::PipeRole pipe);

  // True when the library holds no claim on device index d (the named mutex
  // "VEXKORLIN%d").
  static bool ClaimIsFree(std::uint32_t d);

  // Whether the control request of an open reaches the adapter. On Windows
  // it is a DeviceIoControl on a pipe, which fails before it gets there.
  static const bool kControlRequestReachesAdapter;

 private:
  std::string root_;
  bool ok_ = false;
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_LIBRARY_SIM_TRANSPORT_H_

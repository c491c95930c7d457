// One adapter interface served by the test process itself, end to end under
// Wine: the SetupAPI registration, the link from its device name to the
// named-pipe file system and the pipes behind it. Names carry the process id,
// so registrations of processes sharing a wineserver never meet.
#ifndef KORLIN_TESTS_SUPPORT_WIN32_SERVED_INTERFACE_H_
#define KORLIN_TESTS_SUPPORT_WIN32_SERVED_INTERFACE_H_

#include <string>

#include "support/win32/device_interface.h"
#include "support/win32/pipe_link.h"
#include "support/win32/pipe_server.h"

namespace korlin::test::win32 {

class ServedInterface {
 public:
  // Registered, linked, served and present.
  explicit ServedInterface(PipeServer::Options options = {},
                           PipeServer::MessageHandler onMessage = {});
  ServedInterface(const ServedInterface&) = delete;
  ServedInterface& operator=(const ServedInterface&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return device_.path(); }
  const std::string& instance() const { return instance_; }
  const std::string& reference() const { return reference_; }
  DeviceInterface& device() { return device_; }
  PipeServer& pipes() { return pipes_; }

  // Unplug: absent from the enumeration, every pipe closed. Plug: back, at
  // the same path.
  bool Unplug();
  bool Plug();

 private:
  std::string instance_;
  std::string reference_;
  DeviceInterface device_;
  PipeLink link_;
  PipeServer pipes_;
  bool ok_ = false;
};

}  // namespace korlin::test::win32

#endif  // KORLIN_TESTS_SUPPORT_WIN32_SERVED_INTERFACE_H_

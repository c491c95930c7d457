// SPDX-License-Identifier: MIT
// The NT symbolic link that points an interface's device name at the
// named-pipe file system, so that the interface path and the pipe files
// beneath it open the pipes this process serves: path -> \\.\pipe\<reference>,
// path\PIPE01 -> \\.\pipe\<reference>\PIPE01. A link object lives while its
// handle is open, so it goes with the serving process whatever happens.
#ifndef KORLIN_SIM_WIN32_PIPE_LINK_H_
#define KORLIN_SIM_WIN32_PIPE_LINK_H_

#include <windows.h>

#include <string>

namespace korlin::sim {

class PipeLink {
 public:
  // deviceName: \??\root#korlinsim#...#{...} (DeviceInterface::DeviceName).
  explicit PipeLink(const std::string& deviceName);
  ~PipeLink();
  PipeLink(const PipeLink&) = delete;
  PipeLink& operator=(const PipeLink&) = delete;

  bool ok() const { return link_ != nullptr; }

 private:
  HANDLE link_ = nullptr;
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_WIN32_PIPE_LINK_H_

/*
 * Plug starts the pipes before it marks the device present, and Unplug marks it absent before
 * stopping them, so neither step offers a device without pipes.
 */
#include "support/win32/served_interface.h"

namespace korlin::test::win32 {

ServedInterface::ServedInterface(PipeServer::Options options, PipeServer::MessageHandler onMessage)
    : instance_(UniqueName("dev")),
      reference_(UniqueName("sim")),
      device_(instance_, reference_),
      link_(device_.DeviceName()),
      pipes_(reference_, options, std::move(onMessage)) {
  ok_ = device_.ok() && link_.ok() && Plug();
}

bool ServedInterface::Unplug() {
  bool absent = device_.SetPresent(false);
  // Done even when SetPresent failed.
  pipes_.Stop();
  return absent;
}

bool ServedInterface::Plug() { return pipes_.Start() && device_.SetPresent(true); }

}  // namespace korlin::test::win32

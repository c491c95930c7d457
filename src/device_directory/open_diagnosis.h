// SPDX-License-Identifier: MIT
// Why an open of a device index failed, as far as the device directory can
// tell afterwards: the library itself only returns 0, and korlinctl (and,
// with a twin of its own, the python interface) looks here to say which
// cause it was. The index is taken as the position in the listing, which it
// is in a program that has seen no adapter come and go.
#ifndef KORLIN_DEVICE_DIRECTORY_OPEN_DIAGNOSIS_H_
#define KORLIN_DEVICE_DIRECTORY_OPEN_DIAGNOSIS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace korlin::device_directory {

enum class OpenFailure {
  kNoDeviceRoot,   // the device root does not exist (no driver has published anything)
  kNoAccess,       // the root, the adapter's directory or one of its sockets is not
                   // accessible to this user (`what` names it)
  kUnsafeRoot,     // others may write the device root: nothing in it is used
  kNoSuchAdapter,  // no adapter has that index
  kHeld,           // another program holds the adapter's claim
  kNotAnswering,   // the adapter's driver does not answer (stopped, hung, or gone)
  kNoClaim,        // the driver keeps no claim (an older driver): another program may
                   // have the adapter's pipes
  kUnknown,        // free, answering and accessible: the cause is not to be seen here
};

struct OpenDiagnosis {
  OpenFailure failure = OpenFailure::kUnknown;
  std::string root;          // the device root
  std::string adapter;       // the adapter's interface path, where it has one
  std::size_t adapters = 0;  // adapters in the root
  std::string what;          // kNoAccess: the entry; kNotAnswering, kUnknown: what was found
  // kHeld: the holder, as the driver tells it and /proc and the user
  // database name it (empty where they do not).
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::string program;
  std::string user;
};

// Looks at the device directory and asks the adapter's driver (the query
// request, which takes nothing). Blocks up to a second on a driver that does
// not answer.
OpenDiagnosis DiagnoseOpen(std::uint32_t deviceIndex);

// "another program holds it: korlinctl (pid 4242, user alice)", and so on:
// the cause, in words, for "device 0 cannot be opened: ...".
std::string Describe(const OpenDiagnosis& diagnosis);

// The holder as `korlinctl list` shows a busy adapter: "korlinctl 4242,
// user alice" (what is known of it).
std::string HolderText(const OpenDiagnosis& diagnosis);

}  // namespace korlin::device_directory

#endif  // KORLIN_DEVICE_DIRECTORY_OPEN_DIAGNOSIS_H_

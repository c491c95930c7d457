// SPDX-License-Identifier: MIT
// The POSIX device directory as its readers see it: the device root, the
// adapters in it, and the entries left out because another user could have
// placed or replaced them. The library's discovery and korlinctl share this
// one lister, so the tool shows exactly what the library uses and ignores.
//
// An entry is trusted when it is owned by root, by the caller or by the
// root's owner, and nobody else may write it (a sticky directory excepted).
// Nothing is followed out of the root: entries and sockets are looked at
// with lstat (fstatat without following), and a symbolic link is never an
// adapter.
#ifndef KORLIN_DEVICE_DIRECTORY_DEVICE_LISTING_H_
#define KORLIN_DEVICE_DIRECTORY_DEVICE_LISTING_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korlin::device_directory {

// $KORLIN_DEVICE_DIR when set and not empty, else /run/korlin, without
// trailing slashes.
std::string DeviceRoot();

// Others may change what the directory holds: write access for the group or
// for everyone, unless the sticky bit keeps them to their own entries.
bool WritableByOthers(const struct stat& status);

enum class Unsafe : std::uint8_t {
  kSymbolicLink,      // the entry is a symbolic link
  kOwner,             // owned by a user other than root, the caller or the root's owner
  kWritableByOthers,  // group or others may write it
  kControlLink,       // its `control` is a symbolic link
  kControlOwner,      // its `control` socket belongs to such another user
};

struct IgnoredEntry {
  std::string name;
  Unsafe why;
  uid_t owner;  // of the entry, or of its `control` for the kControl* reasons
};

struct Listing {
  std::string root;
  bool readable = false;              // the root could be opened as a directory
  bool rootWritable = false;          // others may write the root: nothing in it is used
  std::vector<std::string> adapters;  // names of present adapters, sorted bytewise
  std::vector<IgnoredEntry> ignored;  // in directory order

  // The interface path of adapter i: the root, '/', the name.
  std::string PathOf(std::size_t i) const { return root + "/" + adapters[i]; }
};

// Reads the device root once. An adapter is a trusted subdirectory, its name
// not starting with '.', that holds a trusted socket named `control`.
// Blocks only on the file system; any thread.
Listing ListDeviceDirectory();

// What a socket of an adapter directory is to the library: one it may
// connect to, or why not. A socket is trusted, as `control` is by the
// lister, when it is a socket (never a symbolic link) owned by root, the
// caller or the device root's owner; in a sticky directory that others may
// write, such an owner's socket cannot be replaced by anyone else.
enum class SocketCheck : std::uint8_t { kTrusted, kMissing, kSymbolicLink, kNotASocket, kOwner };

// Looks at `path` with lstat (owner: the socket's, when there is one).
SocketCheck CheckSocket(const std::string& path, uid_t* owner = nullptr);

// Why an entry was left out, in a line for people ("owned by uid 65534,
// not by root, you or the device root's owner").
std::string Explain(const IgnoredEntry& entry);

}  // namespace korlin::device_directory

#endif  // KORLIN_DEVICE_DIRECTORY_DEVICE_LISTING_H_

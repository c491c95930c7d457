// SPDX-License-Identifier: MIT
// The device root and one adapter's directory in it, made without following
// a symbolic link: everything is reached from descriptors of directories the
// daemon has checked, sockets are bound through /proc/self/fd/N.
#ifndef KORLIN_USBD_ADAPTER_DIRECTORY_H_
#define KORLIN_USBD_ADAPTER_DIRECTORY_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace korlin::usbd {

// This driver's name in the adapter directory's `driver` file.
inline constexpr const char* kDriverName = "korlin-usbd";

class DeviceRoot {
 public:
  DeviceRoot() = default;
  ~DeviceRoot();
  DeviceRoot(const DeviceRoot&) = delete;
  DeviceRoot& operator=(const DeviceRoot&) = delete;

  // Opens the root (it must exist). Refused: not a directory, owned by
  // anyone but this process's user or root, or writable by others unless it
  // is sticky and owned by this process's user.
  bool Open(const std::string& path, std::string* error);
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes every adapter directory an earlier run of this driver left in the
// root (this user's, its `driver` file naming korlin-usbd) whose control
// socket nobody answers; the paths removed.
std::vector<std::string> RemoveStaleAdapters(const DeviceRoot& root);

class AdapterDirectory {
 public:
  AdapterDirectory() = default;
  ~AdapterDirectory();  // removes it
  AdapterDirectory(const AdapterDirectory&) = delete;
  AdapterDirectory& operator=(const AdapterDirectory&) = delete;

  // Makes root/name, mode 0750 and group `group` (-1: the process's own).
  // A stale entry of that name is replaced: a socket, file or symbolic link,
  // or a directory of this user whose control socket nobody answers. A
  // directory that another process serves, or of another user, is refused.
  bool Create(const DeviceRoot& root, const std::string& name, gid_t group, std::string* error);

  // A listening SOCK_SEQPACKET socket `name` in the directory, mode 0660 and
  // the directory's group; -1 and `error` on failure.
  int Listen(const char* name, std::string* error);
  // A small file (mode 0640) holding `text`.
  bool WriteFile(const char* name, const std::string& text, std::string* error);
  // Removes every entry (first of all `control`, so discovery stops) and
  // the directory.
  void Remove();

  const std::string& Path() const { return path_; }

 private:
  void RemoveEntry(const char* name);

  int rootFd_ = -1;  // borrowed from the DeviceRoot
  int fd_ = -1;
  gid_t group_ = static_cast<gid_t>(-1);
  std::string name_;
  std::string path_;
};

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_ADAPTER_DIRECTORY_H_

// SPDX-License-Identifier: MIT

#include "usbd/adapter_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "device_directory/adapter_entries.h"
#include "device_directory/device_listing.h"
#include "device_directory/unix_address.h"

namespace korlin::usbd {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The path through which a name in the directory open as `dirFd` is reached
// without resolving the directory's path again.
std::string ThroughFd(int dirFd, const char* name) {
  // bind() takes a path, not a directory descriptor; for descriptor 7 and "control" it is
  // /proc/self/fd/7/control, short however long the root's path is.
  return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

using device_directory::FillAddress;

// True when a process serves the socket `name` in `dirFd`.
bool Answers(int dirFd, const char* name) {
  return device_directory::SocketAnswers(ThroughFd(dirFd, name));
}

// Removes the plain entries of a directory (not directories within it).
void EmptyDirectory(int dirFd) {
  // A new descriptor, as closedir() closes the one it was given and dirFd must stay open for the
  // caller.
  const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ::unlinkat(dirFd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

// The start of the directory's `driver` file; empty unless it is a regular file.
std::string ReadDriverName(int dirFd) {
  const int file = ::openat(dirFd, device_directory::kDriverFileName,
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return "";
  struct stat st {};
  char driver[32];
  ssize_t n = 0;
  if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(file, driver, sizeof driver);
  ::close(file);
  return std::string(driver, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

DeviceRoot::~DeviceRoot() {
  if (fd_ >= 0) ::close(fd_);
}

bool DeviceRoot::Open(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno("device root " + path);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = Errno("device root " + path);
    ::close(fd);
    return false;
  }
  // Its owner could rename what the daemon publishes and put another
  // driver's adapter in its place, so it is ours or root's.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    *error = "device root " + path + " belongs to user " + std::to_string(st.st_uid) +
             ", neither this daemon's user nor root: refused";
    ::close(fd);
    return false;
  }
  // A root that others could change is one whose adapters the library
  // ignores; a sticky one everybody writes is used only when it is ours.
  if (device_directory::WritableByOthers(st) ||
      ((st.st_mode & S_IWOTH) != 0 && st.st_uid != ::geteuid())) {
    *error = "device root " + path +
             " is writable by others and not a sticky directory of this user: refused";
    ::close(fd);
    return false;
  }
  path_ = path;
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  fd_ = fd;
  return true;
}

std::vector<std::string> RemoveStaleAdapters(const DeviceRoot& root) {
  std::vector<std::string> removed;
  const int listFd = ::openat(root.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return removed;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return removed;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const int fd =
        ::openat(root.Fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // not a directory, or a link
    struct stat st {};
    // Nothing in another user's directory is opened: in a sticky root
    // anyone's may be there, with a FIFO for `driver` whose open would wait.
    const bool ours = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
                      ReadDriverName(fd) == std::string(kDriverName) + "\n";
    if (ours && !Answers(fd, "control")) {
      EmptyDirectory(fd);
      if (::unlinkat(root.Fd(), name.c_str(), AT_REMOVEDIR) == 0) {
        removed.push_back(root.Path() + "/" + name);
      }
    }
    ::close(fd);
  }
  return removed;
}

AdapterDirectory::~AdapterDirectory() { Remove(); }

bool AdapterDirectory::Create(const DeviceRoot& root, const std::string& name, gid_t group,
                              std::string* error) {
  rootFd_ = root.Fd();
  name_ = name;
  path_ = root.Path() + "/" + name;
  group_ = group;
  struct stat st {};
  // Without following links a symbolic link is seen as itself, and the link is removed, not its
  // target.
  if (::fstatat(rootFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(rootFd_, name.c_str(), 0);  // a stale socket, file or link of our name
    } else {
      const int old =
          ::openat(rootFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (old < 0) {
        *error = Errno(path_);
        return false;
      }
      // Ownership is settled first: the && below keeps another user's directory from being probed
      // or emptied.
      const bool ours = ::fstat(old, &st) == 0 && st.st_uid == ::geteuid();
      const bool served = ours && Answers(old, "control");
      if (ours && !served) EmptyDirectory(old);
      ::close(old);
      if (!ours) {
        *error = path_ + " belongs to another user: refused";
        return false;
      }
      if (served) {
        *error = path_ + " is served by another process: refused";
        return false;
      }
      if (::unlinkat(rootFd_, name.c_str(), AT_REMOVEDIR) != 0) {
        *error = Errno("removing stale " + path_);
        return false;
      }
    }
  }
  if (::mkdirat(rootFd_, name.c_str(), 0700) != 0) {
    *error = Errno(path_);
    return false;
  }
  fd_ = ::openat(rootFd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_uid != ::geteuid()) {
    *error = path_ + " changed while it was made: refused";
    // With fd_ at -1 Remove does nothing, so a directory that is not ours is left alone.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  // Group first, then the mode that lets the group in.
  if (::fchown(fd_, static_cast<uid_t>(-1), group_) != 0 || ::fchmod(fd_, 0750) != 0) {
    *error = Errno(path_);
    Remove();
    return false;
  }
  return true;
}

int AdapterDirectory::Listen(const char* name, std::string* error) {
  // Made under a name of its own and given its name once it listens: a
  // host that finds the socket can connect to it.
  const std::string unready = std::string(".") + name + ".new";
  sockaddr_un address;
  if (!FillAddress(ThroughFd(fd_, unready.c_str()), &address)) {
    *error = "socket path too long";
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Errno("socket");
    return -1;
  }
  ::unlinkat(fd_, name, 0);
  ::unlinkat(fd_, unready.c_str(), 0);
  // Bound with no access for anyone, then opened to the group.
  const mode_t mask = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(mask);
  if (!bound ||
      ::fchownat(fd_, unready.c_str(), static_cast<uid_t>(-1), group_, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(fd_, unready.c_str(), 0660, 0) != 0 || ::listen(fd, 16) != 0 ||
      ::renameat(fd_, unready.c_str(), fd_, name) != 0) {
    *error = Errno(path_ + "/" + name);
    if (bound) ::unlinkat(fd_, unready.c_str(), 0);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool AdapterDirectory::WriteFile(const char* name, const std::string& text, std::string* error) {
  // The mode given to open is cut by the umask and ignored for an existing file, so fchmod sets it
  // again.
  const int fd = ::openat(fd_, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    *error = Errno(path_ + "/" + name);
    return false;
  }
  const bool ok = ::fchown(fd, static_cast<uid_t>(-1), group_) == 0 && ::fchmod(fd, 0640) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!ok) *error = Errno(path_ + "/" + name);
  ::close(fd);
  return ok;
}

void AdapterDirectory::RemoveEntry(const char* name) {
  if (fd_ >= 0) ::unlinkat(fd_, name, 0);
}

// Does nothing when repeated or when Create never got a directory, as fd_ is then -1.
void AdapterDirectory::Remove() {
  if (fd_ < 0) return;
  RemoveEntry("control");
  EmptyDirectory(fd_);
  ::close(fd_);
  fd_ = -1;
  ::unlinkat(rootFd_, name_.c_str(), AT_REMOVEDIR);
}

}  // namespace korlin::usbd

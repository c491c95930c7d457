// SPDX-License-Identifier: MIT

#include "sim/posix/private_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "device_directory/device_listing.h"

namespace korlin::sim {

namespace {

// Opens and checks directories, then does its work in them relative to the descriptor it checked.
// OpenRoot walks the path to a root and returns an object that owns the open descriptor, and
// Subdirectory does the same one level down from fd_. Binding, renaming and removing then go
// through fd_, so they still reach the checked directory if its path is later renamed. The device
// and inode kept at opening let RemoveSubdirectory recognise the same directory again. Failure
// reads errno, so it has to follow the failing call before another call can change it.
std::string Failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// Stricter than Trusted: a directory owned by root passes only when this process runs as root.
bool Private(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !device_directory::WritableByOthers(st);
}

// A directory on the way to the root: nobody but this user and root can
// rename or remove what is in it.
bool Trusted(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
         !device_directory::WritableByOthers(st);
}

// Empty pieces are dropped, so "/run//korlin/" gives "run" and "korlin". A deque lets OpenRoot
// take names off the front.
std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    // With no further slash, find gives npos and min cuts it to the path's size; at then becomes
    // size + 1, which ends the loop.
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

void RemoveContentsOf(int fd) {
  // Opening "." gives the listing a read position of its own, and closedir closes this descriptor
  // while fd stays with the caller.
  const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (d == nullptr) {
    if (listing >= 0) ::close(listing);
    return;
  }
  // The names are gathered before anything is removed, because readdir need not give consistent
  // results while entries disappear.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  for (const std::string& name : names) {
    // O_NOFOLLOW makes a symbolic link fail to open, so the link itself is unlinked and its target
    // left alone. Plain files and sockets take the same branch through O_DIRECTORY.
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      RemoveContentsOf(child);
      ::close(child);
      ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
  }
}

// Keeps a name inside the directory it is used with: a slash or ".." would let the *at calls reach
// somewhere else.
bool OneComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// Takes ownership of fd, which the destructor closes.
PrivateDirectory::PrivateDirectory(int fd, std::string path, dev_t device, ino_t inode)
    : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

PrivateDirectory::~PrivateDirectory() { ::close(fd_); }

std::unique_ptr<PrivateDirectory> PrivateDirectory::OpenRoot(const std::string& path,
                                                             std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  const std::string what = "device root " + path;
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      *error = Failure(what);
      return nullptr;
    }
    absolute = std::string(cwd) + "/" + absolute;
  }
  // Walked from "/" one component at a time: a symbolic link is followed
  // only when it is this user's or root's, the root is made when missing in
  // a directory already checked, and every directory on the way must be one
  // that nobody but this user and root can change.
  std::deque<std::string> components = Components(absolute);
  // The path of the directory fd stands for, without a trailing slash; empty means "/".
  std::string walked;
  // O_PATH needs no read permission on the directories along the way, yet the descriptor still
  // serves fstat and the *at calls.
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int links = 0;
  struct stat st {};
  while (fd >= 0 && !components.empty()) {
    const std::string name = components.front();
    components.pop_front();
    if (name == ".") continue;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(fd, name.c_str(), target, sizeof target - 1);
      // The count ends a loop of links: the 41st link is refused.
      if (n <= 0 || ++links > 40 || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
        *error = what + ": " + walked + "/" + name + " is a symbolic link of another user: refused";
        ::close(fd);
        return nullptr;
      }
      // readlinkat does not terminate the string; the buffer kept one byte back for this.
      target[n] = '\0';
      // The target's components go ahead of those still to walk. With /var/run linked to /run, the
      // path /var/run/korlin continues as "run", "korlin" from "/".
      std::deque<std::string> rest = Components(target);
      rest.insert(rest.end(), components.begin(), components.end());
      components.swap(rest);
      // A relative target is resolved from the directory holding the link, so fd and walked stay
      // as they are.
      if (target[0] == '/') {
        ::close(fd);
        fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        walked.clear();
      }
      continue;
    }
    const std::string next =
        name == ".." ? walked.substr(0, walked.rfind('/')) : walked + "/" + name;
    // Only the root itself is made: a missing directory on the way is a
    // mistyped path more often than one to create (as root, anywhere).
    // mkdirat honours the umask: give the owner back what it took.
    if (components.empty() && name != "..") {
      const bool made = ::mkdirat(fd, name.c_str(), 0700) == 0;
      // An existing entry is accepted here whatever it is; the open and the checks below decide
      // about it.
      if (!made && errno != EEXIST) {
        *error = Failure(what + ": cannot make " + next);
        ::close(fd);
        return nullptr;
      }
      if (made && ::fchmodat(fd, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW) != 0) {
        *error = Failure(what + ": " + next);
        ::close(fd);
        return nullptr;
      }
    }
    // If the entry became a symbolic link after the fstatat above, O_NOFOLLOW makes this open
    // fail.
    const int opened = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = opened;
    walked = next;
    // The check reads the opened descriptor, not the name, so it applies to the directory the walk
    // continues from.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      const bool missing = errno == ENOENT;
      *error = Failure(what + ": " + walked);
      if (missing) *error += " (only the last directory of the path is made)";
      break;
    }
    if (!Trusted(st)) {
      *error = what + ": " + walked + " can be changed by another user: refused";
      break;
    }
  }
  // A walk refused at its last component can get past this test with fd open. The Private check
  // below still stops it, since whatever fails Trusted fails Private too.
  if (fd < 0 || !components.empty()) {
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  // An O_PATH descriptor cannot be read, so the same directory is opened again through ".".
  const int root = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(fd);
  // An empty walked means the path led to "/" itself, which is refused even for root.
  if (root < 0 || ::fstat(root, &st) != 0 || !Private(st) || walked.empty()) {
    *error = what + " is not this user's own directory, or others can write it: refused";
    if (root >= 0) ::close(root);
    return nullptr;
  }
  return std::unique_ptr<PrivateDirectory>(
      new PrivateDirectory(root, walked, st.st_dev, st.st_ino));
}

std::unique_ptr<PrivateDirectory> PrivateDirectory::Subdirectory(const std::string& name,
                                                                 bool* made,
                                                                 std::string* error) const {
  std::string ignored;
  if (!error) error = &ignored;
  const std::string path = path_ + "/" + name;
  if (!OneComponent(name)) {
    *error = "\"" + name + "\" is not a name for a directory: refused";
    return nullptr;
  }
  *made = ::mkdirat(fd_, name.c_str(), 0700) == 0;
  if (!*made && errno != EEXIST) {
    *error = Failure(path);
    return nullptr;
  }
  // A symbolic link can show up as ELOOP or, with O_DIRECTORY, as ENOTDIR, so the message below
  // tests for both.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    *error = errno == ELOOP || errno == ENOTDIR
                 ? path + " is a symbolic link or not a directory: refused"
                 : Failure(path);
    return nullptr;
  }
  if (::fstat(fd, &st) != 0 || !Private(st)) {
    *error = path + " belongs to another user, or others can write it: refused";
    ::close(fd);
    return nullptr;
  }
  // mkdirat honours the umask: give the owner back what it took.
  if (*made && ::fchmod(fd, 0700) != 0) {
    *error = Failure(path);
    ::close(fd);
    ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR);
    return nullptr;
  }
  return std::unique_ptr<PrivateDirectory>(new PrivateDirectory(fd, path, st.st_dev, st.st_ino));
}

// Another directory that has taken the name is left alone. Inode numbers are unique only within a
// device, hence both are compared; `directory` keeps its inode open, so the number cannot be
// reused meanwhile.
void PrivateDirectory::RemoveSubdirectory(const std::string& name,
                                          const PrivateDirectory& directory) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == directory.device_ && st.st_ino == directory.inode_) {
    ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR);  // fails while it holds anything
  }
}

// With descriptor 7, "control" becomes "/proc/self/fd/7/control", short enough for a socket
// address however long path_ is. Such an address works only in this process and while this object
// lives. Without /proc it falls back to the path.
std::string PrivateDirectory::AddressOf(const std::string& name) const {
  static const bool procFd = ::access("/proc/self/fd", X_OK) == 0;
  if (!procFd) return path_ + "/" + name;
  return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
}

bool PrivateDirectory::Bind(int fd, const std::string& name, std::string* error) const {
  std::string ignored;
  if (!error) error = &ignored;
  const std::string address = AddressOf(name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below that of sun_path to leave room for the terminating zero.
  if (!OneComponent(name) || address.size() >= sizeof(addr.sun_path)) {
    *error = "cannot bind " + path_ + "/" + name;
    return false;
  }
  std::memcpy(addr.sun_path, address.c_str(), address.size() + 1);
  // The directory is private: nobody else reaches the socket before its
  // mode is set.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::fchmodat(fd_, name.c_str(), 0600, 0) != 0) {
    *error = Failure(path_ + "/" + name);
    return false;
  }
  return true;
}

// RENAME_NOREPLACE makes an existing `to` an error, where a plain rename would silently replace
// it.
bool PrivateDirectory::Rename(const std::string& from, const std::string& to,
                              std::string* error) const {
  if (OneComponent(from) && OneComponent(to) &&
      ::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (error) *error = Failure(path_ + "/" + to);
  return false;
}

void PrivateDirectory::RemoveContents() const { RemoveContentsOf(fd_); }

// The entry itself is examined, so a symbolic link to a socket does not count.
bool PrivateDirectory::HoldsOwnSocket(const std::string& name) const {
  struct stat st;
  return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
         st.st_uid == ::geteuid();
}

void PrivateDirectory::RemoveOwnSocket(const std::string& name) const {
  if (HoldsOwnSocket(name)) ::unlinkat(fd_, name.c_str(), 0);
}

}  // namespace korlin::sim

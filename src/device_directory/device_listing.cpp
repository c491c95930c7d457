// SPDX-License-Identifier: MIT

#include "device_directory/device_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace korlin::device_directory {
namespace {

constexpr const char* kDefaultRoot = "/run/korlin";

class Trust {
 public:
  explicit Trust(uid_t rootOwner) : rootOwner_(rootOwner), caller_(::geteuid()) {}
  bool Owns(uid_t owner) const { return owner == 0 || owner == caller_ || owner == rootOwner_; }

 private:
  const uid_t rootOwner_;
  const uid_t caller_;
};

bool Lstat(int directory, const char* name, struct stat* status) {
  int result;
  do {
    result = ::fstatat(directory, name, status, AT_SYMLINK_NOFOLLOW);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// What the entry is: an adapter (true), nothing to mention (false with
// `ignored` untouched), or left out for safety (false, `ignored` filled).
// Only the root's owner, root or the caller can rename a trusted entry away
// in a root nobody else may write, so the two looks below see one directory.
bool Examine(int root, const char* name, const Trust& trust, IgnoredEntry* ignored) {
  struct stat entry {};
  if (!Lstat(root, name, &entry)) return false;
  if (S_ISLNK(entry.st_mode)) {
    *ignored = {name, Unsafe::kSymbolicLink, entry.st_uid};
    return false;
  }
  if (!S_ISDIR(entry.st_mode)) return false;
  if (!trust.Owns(entry.st_uid)) {
    *ignored = {name, Unsafe::kOwner, entry.st_uid};
    return false;
  }
  if (WritableByOthers(entry)) {
    *ignored = {name, Unsafe::kWritableByOthers, entry.st_uid};
    return false;
  }
  const std::string control = std::string(name) + "/control";
  struct stat socket {};
  if (!Lstat(root, control.c_str(), &socket)) return false;  // not (or no longer) present
  if (S_ISLNK(socket.st_mode)) {
    *ignored = {name, Unsafe::kControlLink, socket.st_uid};
    return false;
  }
  if (!S_ISSOCK(socket.st_mode)) return false;
  if (!trust.Owns(socket.st_uid)) {
    *ignored = {name, Unsafe::kControlOwner, socket.st_uid};
    return false;
  }
  return true;
}

// The owner of the device root, or the caller's own uid when the root
// cannot be looked at (then only root and the caller are trusted).
uid_t RootOwner() {
  struct stat root {};
  return ::stat(DeviceRoot().c_str(), &root) == 0 ? root.st_uid : ::geteuid();
}

}  // namespace

SocketCheck CheckSocket(const std::string& path, uid_t* owner) {
  struct stat socket {};
  if (!Lstat(AT_FDCWD, path.c_str(), &socket)) return SocketCheck::kMissing;
  if (owner != nullptr) *owner = socket.st_uid;
  if (S_ISLNK(socket.st_mode)) return SocketCheck::kSymbolicLink;
  if (!S_ISSOCK(socket.st_mode)) return SocketCheck::kNotASocket;
  return Trust(RootOwner()).Owns(socket.st_uid) ? SocketCheck::kTrusted : SocketCheck::kOwner;
}

bool WritableByOthers(const struct stat& status) {
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
}

std::string DeviceRoot() {
  const char* root = std::getenv("KORLIN_DEVICE_DIR");
  std::string path = root != nullptr && root[0] != '\0' ? root : kDefaultRoot;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

Listing ListDeviceDirectory() {
  Listing listing;
  listing.root = DeviceRoot();
  // The root itself is the caller's choice and may be reached through links.
  const int root = ::open(listing.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return listing;
  struct stat status {};
  if (::fstat(root, &status) != 0) {
    ::close(root);
    return listing;
  }
  listing.readable = true;
  if (WritableByOthers(status)) {
    listing.rootWritable = true;
    ::close(root);
    return listing;
  }
  const Trust trust(status.st_uid);
  // getdents64 straight: every open lists the root five times, and a DIR
  // stream would stat and flag the descriptor again each time.
  alignas(dirent64) char buffer[8192];
  ssize_t filled;
  while ((filled = ::getdents64(root, buffer, sizeof buffer)) > 0) {
    for (ssize_t offset = 0; offset < filled;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      if (entry->d_name[0] == '.') continue;
      // A regular file is never an adapter, and says so without a stat.
      if (entry->d_type == DT_REG || entry->d_type == DT_FIFO) continue;
      IgnoredEntry ignored{};
      if (Examine(root, entry->d_name, trust, &ignored)) {
        listing.adapters.emplace_back(entry->d_name);
      } else if (!ignored.name.empty()) {
        listing.ignored.push_back(std::move(ignored));
      }
    }
  }
  ::close(root);
  // std::string compares as unsigned bytes.
  std::sort(listing.adapters.begin(), listing.adapters.end());
  return listing;
}

std::string Explain(const IgnoredEntry& entry) {
  const std::string owner = "uid " + std::to_string(entry.owner);
  const char* const notTrusted = ", not by root, you or the device root's owner";
  switch (entry.why) {
    case Unsafe::kSymbolicLink:
      return "a symbolic link, not an adapter directory";
    case Unsafe::kOwner:
      return "owned by " + owner + notTrusted;
    case Unsafe::kWritableByOthers:
      return "other users may write to it";
    case Unsafe::kControlLink:
      return "its control socket is a symbolic link";
    case Unsafe::kControlOwner:
      return "its control socket is owned by " + owner + notTrusted;
  }
  return "unsafe";
}

}  // namespace korlin::device_directory

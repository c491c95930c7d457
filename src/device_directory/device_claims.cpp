#include "device_directory/device_claims.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "device_directory/device_listing.h"

namespace korlin::device_directory {
namespace {

constexpr const char* kClaimDirectory = "korlin-claims";

bool OwnedByCaller(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid();
}

// A base directory, links followed (it is the user's own choice): -1 unless
// the caller owns it and nobody else may write it.
int OpenBase(const std::string& path) {
  if (path.empty() || path[0] != '/') return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !OwnedByCaller(status) ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// The claim directory in a base, made 0700 if missing: -1 unless it is a
// real directory of the caller's that nobody else may enter.
int OpenClaimsIn(int base, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(base, name, kFlags);
  if (fd < 0 && errno == ENOENT && (::mkdirat(base, name, 0700) == 0 || errno == EEXIST)) {
    fd = ::openat(base, name, kFlags);
  }
  if (fd < 0) return -1;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !OwnedByCaller(status) || (status.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

// The user's cache directory in $HOME, made 0700 if missing.
int OpenHomeCache() {
  const std::string home = HomeDirectory();
  if (home.empty()) return -1;
  const std::string cache = home + "/.cache";
  const int fd = OpenBase(cache);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return OpenBase(cache);
}

}  // namespace

int OpenClaimDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  int base = OpenBase(runtime != nullptr ? runtime : "");
  if (base < 0) base = OpenBase("/run/user/" + std::to_string(::geteuid()));
  std::string name = kClaimDirectory;
  if (base < 0) {
    // A home directory may be shared by several hosts; each has its own.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return -1;
    name += std::string("-") + host;
    base = OpenHomeCache();
  }
  if (base < 0) return -1;
  const int claims = OpenClaimsIn(base, name.c_str());
  ::close(base);
  return claims;
}

std::string ClaimFileName(const char* name) {
  struct stat root {};
  if (::stat(DeviceRoot().c_str(), &root) != 0) return {};
  return std::string(name) + "@" + std::to_string(root.st_dev) + "-" + std::to_string(root.st_ino);
}

}  // namespace korlin::device_directory

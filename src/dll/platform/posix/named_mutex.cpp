// The claim on a name is an exclusive lock on a file of that name in the
// caller's claim directory, scoped by the device root (device_claims.h).
// The kernel drops the lock when the holder closes it or dies, so no claim
// outlives its holder; the holder removes the file as it lets go, and a
// taker checks that the file it locked is still the one of that name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "device_directory/device_claims.h"
#include "dll/platform/posix/handles.h"
#include "dll/platform/posix/last_error.h"

namespace korlin::platform {
namespace posix {
namespace {

// Longer names leave no room for the device root's part in a file name.
constexpr std::size_t kMaxNameLength = 128;

class NamedMutex final : public Object {
 public:
  static constexpr Kind kKind = Kind::kNamedMutex;

  // directory and lock: the claim directory and the locked claim file, or -1
  // for a handle to a name held elsewhere.
  NamedMutex(int directory, std::string file, int lock)
      : Object(kKind), directory_(directory), file_(std::move(file)), lock_(lock) {}
  ~NamedMutex() override {
    if (lock_ >= 0) {
      ::unlinkat(directory_, file_.c_str(), 0);
      ::close(lock_);
    }
    if (directory_ >= 0) ::close(directory_);
  }

 private:
  const int directory_;
  const std::string file_;
  const int lock_;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An open-file-description lock: as with flock it belongs to this open file
// and goes with its last close, and unlike flock another program can ask
// whether it is held without taking it (the python interface lists busy
// adapters so), which could make a concurrent open fail.
bool TryLockWhole(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
  return ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

// Locks the claim file: its descriptor, -1 with *taken when another holds
// it, or -1 with errno set.
int Lock(int directory, const std::string& file, bool* taken) {
  *taken = false;
  for (;;) {
    const int fd = ::openat(directory, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (!TryLockWhole(fd)) {
      const int error = errno;
      ::close(fd);
      if (error == EINTR) continue;
      *taken = error == EAGAIN || error == EACCES;
      errno = error;
      return -1;
    }
    // A holder that let go between our open and our lock removed the file:
    // the lock is then on a file nobody else will look at. Take the new one.
    struct stat locked {};
    struct stat named {};
    if (::fstat(fd, &locked) == 0 &&
        ::fstatat(directory, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(locked, named)) {
      return fd;
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace posix

Handle CreateNamedMutex(const char* name, bool* alreadyExists) {
  using posix::Fail;
  if (alreadyExists != nullptr) *alreadyExists = false;
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) {
    return Fail(posix::kErrorInvalidParameter, kNoHandle);
  }
  if (std::strlen(name) > posix::kMaxNameLength) {
    return Fail(posix::kErrorFilenameTooLong, kNoHandle);
  }
  std::string file = device_directory::ClaimFileName(name);
  if (file.empty()) return Fail(posix::ErrorFromErrno(errno), kNoHandle);
  const int directory = device_directory::OpenClaimDirectory();
  if (directory < 0) return Fail(posix::kErrorAccessDenied, kNoHandle);
  bool taken = false;
  const int lock = posix::Lock(directory, file, &taken);
  if (lock < 0 && !taken) {
    const std::uint32_t error = posix::ErrorFromErrno(errno);
    ::close(directory);
    return Fail(error, kNoHandle);
  }
  if (alreadyExists != nullptr) *alreadyExists = taken;
  if (taken) ::close(directory);
  auto* mutex = new (std::nothrow) posix::NamedMutex(taken ? -1 : directory, std::move(file), lock);
  if (mutex == nullptr && !taken) {
    ::close(lock);  // the file stays, unlocked: the next taker takes it
    ::close(directory);
  }
  const Handle handle = posix::Register(mutex);  // deletes the object when it fails
  if (handle == kNoHandle) return kNoHandle;
  posix::SetLastError(taken ? kErrorAlreadyExists : 0);
  return handle;
}

// Linux has no request to keep the system from idling to sleep that a
// library could hold for a thread.
void RequestSystemAwake() {}

}  // namespace korlin::platform

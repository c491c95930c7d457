// The claim on a name is an abstract-namespace Unix socket bound to it: the
// kernel drops it when the holder closes the socket or dies, so no claim
// outlives its holder.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "platform/posix/handles.h"
#include "platform/posix/last_error.h"

namespace korlin::platform {
namespace posix {
namespace {

class NamedMutex final : public Object {
 public:
  static constexpr Kind kKind = Kind::kNamedMutex;

  // fd: the bound socket, or -1 for a handle to a name held elsewhere.
  explicit NamedMutex(int fd) : Object(kKind), fd_(fd) {}
  ~NamedMutex() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  const int fd_;
};

}  // namespace
}  // namespace posix

Handle CreateNamedMutex(const char* name, bool* alreadyExists) {
  using posix::Fail;
  if (alreadyExists != nullptr) *alreadyExists = false;
  if (name == nullptr) return Fail(posix::kErrorInvalidParameter, kNoHandle);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  // sun_path[0] = 0 puts the name in the abstract namespace; no NUL ends it.
  if (length + 1 > sizeof address.sun_path) return Fail(posix::kErrorFilenameTooLong, kNoHandle);
  std::memcpy(address.sun_path + 1, name, length);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(posix::ErrorFromErrno(errno), kNoHandle);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  const bool claimed = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0;
  const int error = errno;
  if (!claimed) {
    ::close(fd);
    if (error != EADDRINUSE) return Fail(posix::ErrorFromErrno(error), kNoHandle);
    if (alreadyExists != nullptr) *alreadyExists = true;
  }
  auto* mutex = new (std::nothrow) posix::NamedMutex(claimed ? fd : -1);
  if (mutex == nullptr && claimed) ::close(fd);
  const Handle handle = posix::Register(mutex);  // deletes the object when it fails
  if (handle == kNoHandle) return kNoHandle;
  posix::SetLastError(claimed ? 0 : kErrorAlreadyExists);
  return handle;
}

// Linux has no request to keep the system from idling to sleep that a
// library could hold for a thread.
void RequestSystemAwake() {}

}  // namespace korlin::platform

// SPDX-License-Identifier: MIT

#include "dll/platform/posix/last_error.h"

#include <cerrno>

namespace korlin::platform {
namespace {

thread_local std::uint32_t lastError = 0;

}  // namespace

std::uint32_t LastError() { return lastError; }

namespace posix {

void SetLastError(std::uint32_t error) { lastError = error; }

// Several errno values share a code, so the mapping can't be reversed: EPIPE, ECONNRESET and
// ENOTCONN all give kErrorBrokenPipe. Any unlisted value, 0 included, gives kErrorGenFailure.
std::uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case EBADF:
      return kErrorInvalidHandle;
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:  // a socket file that nobody listens on any more
      return kErrorFileNotFound;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return kErrorBrokenPipe;
    case EADDRINUSE:
      return kErrorAlreadyExists;
    case EAGAIN:  // only a connect whose listener's backlog stayed full
      return kErrorPipeBusy;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENOMEM:
    case ENOBUFS:
      return kErrorNotEnoughMemory;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EINVAL:
      return kErrorInvalidParameter;
    case ETIMEDOUT:
      return kErrorTimeout;
    default:
      return kErrorGenFailure;
  }
}

}  // namespace posix
}  // namespace korlin::platform

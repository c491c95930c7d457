// SPDX-License-Identifier: MIT
// The calling thread's last error and the one translation of errno values
// into the Win32 error values that LastError() reports.
#ifndef KORLIN_PLATFORM_POSIX_LAST_ERROR_H_
#define KORLIN_PLATFORM_POSIX_LAST_ERROR_H_

#include <cstdint>

#include "dll/platform/platform.h"

namespace korlin::platform::posix {

// Win32 values beyond those the core compares (platform.h), for failures
// that only this binding reports.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorNotEnoughMemory = 8;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorFilenameTooLong = 206;
constexpr std::uint32_t kErrorPipeBusy = 231;
constexpr std::uint32_t kErrorTimeout = 1460;

void SetLastError(std::uint32_t error);
std::uint32_t ErrorFromErrno(int error);

// Records `error` and hands back `result`, for the failure returns.
template <class T>
T Fail(std::uint32_t error, T result) {
  SetLastError(error);
  return result;
}

}  // namespace korlin::platform::posix

#endif  // KORLIN_PLATFORM_POSIX_LAST_ERROR_H_

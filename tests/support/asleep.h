// SPDX-License-Identifier: MIT
// Lets a test act only once another thread sleeps in a wait, for cases where
// acting earlier would test something else (a close that comes before the
// wait has begun ends nothing). On Linux the kernel's view of the thread says
// so; elsewhere a settling pause stands in.
#ifndef KORLIN_TESTS_SUPPORT_ASLEEP_H_
#define KORLIN_TESTS_SUPPORT_ASLEEP_H_

#include <chrono>
#include <cstdint>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#endif

namespace korlin::test {

// The calling thread's id, as AwaitAsleep takes it.
inline std::int64_t ThisThreadId() {
#ifdef _WIN32
  return static_cast<std::int64_t>(GetCurrentThreadId());
#else
  return static_cast<std::int64_t>(::syscall(SYS_gettid));
#endif
}

#ifndef _WIN32
// True while the thread sleeps on a futex, as every wait of the library does.
inline bool SleepsOnFutex(std::int64_t id) {
  const std::string task = "/proc/self/task/" + std::to_string(id);
  std::ifstream statFile(task + "/stat");
  std::stringstream stat;
  stat << statFile.rdbuf();
  const std::string text = stat.str();
  const std::size_t end = text.rfind(')');  // the name may hold spaces and ')'
  if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] != 'S') return false;
  std::ifstream wchanFile(task + "/wchan");
  std::string wchan;
  std::getline(wchanFile, wchan);
  return wchan.find("futex") != std::string::npos;
}
#endif

// True once thread `id` has slept in a wait for a little while (two looks
// 5 ms apart), false when `timeout` passes first.
inline bool AwaitAsleep(std::int64_t id,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
#ifdef _WIN32
  (void)id;
  (void)timeout;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return true;
#else
  const auto until = std::chrono::steady_clock::now() + timeout;
  int looks = 0;
  while (looks < 2) {
    if (std::chrono::steady_clock::now() > until) return false;
    looks = SleepsOnFutex(id) ? looks + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
#endif
}

}  // namespace korlin::test

#endif  // KORLIN_TESTS_SUPPORT_ASLEEP_H_

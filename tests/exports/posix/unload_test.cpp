// SPDX-License-Identifier: MIT
// Loading and unloading libkorlin.so leaves nothing behind: the threads and
// descriptors of a device still open are gone after the unload, and a second
// load starts afresh. The adapter is a korlin-sim daemon of its own, so every
// descriptor of this process is the library's.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "korlin.h"

extern char** environ;

// The library's handle table is kept for the life of the process on purpose
// (a thread may still close a handle while the process exits), so an unload
// leaves it behind; this program checks threads and descriptors, not heap.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace {

int CountEntries(const char* directory) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return -1;
  int n = 0;
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// The threads of the process. A joined thread has left user space for good,
// but the kernel may list it a moment longer while it finishes its exit, so
// the count is read again for a while until it comes down to `expected`.
int ThreadsOnceReaped(int expected) {
  int threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 200 && threads > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    threads = CountEntries("/proc/self/task");
  }
  return threads;
}

class Daemon {
 public:
  explicit Daemon(const std::string& root) {
    char* argv[] = {const_cast<char*>(KORLIN_SIM_PATH),
                    const_cast<char*>("--dir"),
                    const_cast<char*>(root.c_str()),
                    const_cast<char*>("--adapters"),
                    const_cast<char*>("1"),
                    nullptr};
    posix_spawn(&pid_, KORLIN_SIM_PATH, nullptr, nullptr, argv, environ);
    const std::string control = root + "/sim00/control";
    struct stat st;
    for (int i = 0; i < 500 && stat(control.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Daemon() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

TEST(Unload, ClosesWhatIsStillOpenAndReleasesEverything) {
  char pattern[] = "/tmp/korlin-unload-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  setenv("KORLIN_DEVICE_DIR", pattern, 1);
  Daemon daemon(pattern);
  // A sanitizer's run-time starts a thread of its own with the first thread
  // of the process: let it start before counting.
  std::thread([] {}).join();
  const int threadsBefore = CountEntries("/proc/self/task");
  const int descriptorsBefore = CountEntries("/proc/self/fd");

  for (int load = 0; load < 2; ++load) {
    void* library = dlopen(KORLIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto* open = reinterpret_cast<decltype(VCI_OpenDevice)*>(dlsym(library, "VCI_OpenDevice"));
    auto* start = reinterpret_cast<decltype(VCI_StartCAN)*>(dlsym(library, "VCI_StartCAN"));
    ASSERT_EQ(open(0, 0, 0), 1u) << "load " << load;
    ASSERT_EQ(start(0, 0, 0), 1u);
    EXPECT_GT(CountEntries("/proc/self/task"), threadsBefore);
    ASSERT_EQ(dlclose(library), 0);
    // At most as many as before: a thread counted before may have been one
    // the kernel had not finished reaping yet.
    EXPECT_LE(ThreadsOnceReaped(threadsBefore), threadsBefore) << "load " << load;
    EXPECT_EQ(CountEntries("/proc/self/fd"), descriptorsBefore) << "load " << load;
  }
  rmdir(pattern);
}

}  // namespace

// SPDX-License-Identifier: MIT

#include "tools/terminal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace korlin::tools {
namespace {

// Holds the process-wide stop flag, the clocks, exclusive file creation and the redrawn view. A
// signal or RequestStop sets the flag; nothing here clears it, so once it is set each later
// SleepUnlessStopped returns at once.
std::atomic<bool> stopRequested{false};

// Only sets the flag and resets the signal's action; closing devices is left to the code that
// polls StopRequested.
extern "C" void OnStopSignal(int signal) {
  stopRequested.store(true);
  std::signal(signal, SIG_DFL);  // the next one ends the process
}

}  // namespace

void InstallStopHandler() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool StopRequested() { return stopRequested.load(); }
void RequestStop() { stopRequested.store(true); }

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return ::isatty(::fileno(stream)) != 0;
#endif
}

std::FILE* CreateNewFile(const std::string& name) {
#ifdef _WIN32
  const int fd =
      _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  std::FILE* file = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  // A failed _fdopen leaves the descriptor ours to close; after success the stream owns it.
  if (fd >= 0 && file == nullptr) _close(fd);
#else
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  std::FILE* file = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (fd >= 0 && file == nullptr) ::close(fd);
#endif
  return file;
}

std::int64_t WallClockMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sleeps in slices of at most 0.05 s, so a stop is noticed within about one slice: 0.12 s becomes
// roughly 0.05, 0.05 and 0.02. Measuring against a fixed end keeps late wake-ups from adding up.
void SleepUnlessStopped(double seconds) {
  const double end = SteadySeconds() + seconds;
  for (double left = seconds; left > 0 && !StopRequested(); left = end - SteadySeconds()) {
    std::this_thread::sleep_for(std::chrono::duration<double>(left < 0.05 ? left : 0.05));
  }
}

LiveView::LiveView(std::FILE* out) : out_(out), terminal_(IsTerminal(out)) {}

void LiveView::Show(const std::string& text) {
  if (!terminal_) {
    std::fputs(text.c_str(), out_);
    std::fflush(out_);
    return;
  }
  std::string frame;
  // The cursor rests below the last view, so it goes up by that view's line count. Zero is skipped
  // because terminals take a count of 0 as 1.
  if (shownLines_ > 0) frame += "\r\033[" + std::to_string(shownLines_) + "A";
  int lines = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    frame += "\033[2K" + text.substr(start, end - start) + "\n";
    ++lines;
    start = end + 1;
  }
  // Lines left over from a longer view before.
  for (int i = lines; i < shownLines_; ++i) frame += "\033[2K\n";
  // After 5 lines, a view of 3 blanks 2 more and moves back up 2, leaving the cursor just below
  // the new view for the next Show.
  if (shownLines_ > lines) frame += "\033[" + std::to_string(shownLines_ - lines) + "A";
  shownLines_ = lines;
  std::fputs(frame.c_str(), out_);
  std::fflush(out_);
}

}  // namespace korlin::tools

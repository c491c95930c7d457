// SPDX-License-Identifier: MIT
// One line per event on standard error (the journal under systemd); transfer
// lines only when verbose. Lines that a client or a device can repeat at
// will are rate-limited per source and kind, and what was held back is
// counted and said once the window has passed, so a flood never drowns the
// lines that matter (arrivals, removals, real errors) in journald's own
// limit.
#ifndef KORLIN_USBD_LOG_H_
#define KORLIN_USBD_LOG_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace korlin::usbd {

class Log {
 public:
  using Clock = std::chrono::steady_clock;
  // At most kBurst lines of one source and kind in each window.
  static constexpr int kBurst = 5;
  static constexpr std::chrono::seconds kWindow{10};

  explicit Log(bool verbose = false, std::FILE* out = stderr,
               std::chrono::milliseconds window = kWindow)
      : verbose_(verbose), out_(out), window_(window) {}
  // Control bytes (a NUL from a configuration file, say) are written as
  // \xNN, so nothing cuts or splits the line.
  void Line(const std::string& text) const;
  // A verbose line, made only when verbose: `make()` returns its text.
  template <typename MakeText>
  void Transfer(const MakeText& make) const {
    if (verbose_) Line(make());
  }

  // A line of `kind` about `source` (an adapter, say), under the rate limit;
  // `make()` returns its text, and is called only for lines written.
  template <typename MakeText>
  void Limited(const void* source, int kind, const MakeText& make) const {
    if (Admit(source, kind, Clock::now())) Line(Remember(source, kind, make()));
  }
  // Some source's lines are being counted (FlushSuppressed has work).
  bool Limiting() const { return !limits_.empty(); }
  // Writes the count of every window that has passed with lines held back;
  // the time (ms) until the next such window ends, -1 for none.
  int FlushSuppressed(Clock::time_point now) const;
  // The source is gone: its counts are said now and forgotten.
  void Forget(const void* source) const;

 private:
  struct Limit {
    Clock::time_point windowStart;
    int lines = 0;
    std::uint64_t suppressed = 0;
    std::string last;  // the last line written, named in the count
  };
  bool Admit(const void* source, int kind, Clock::time_point now) const;
  const std::string& Remember(const void* source, int kind, std::string text) const;
  void SaySuppressed(const Limit& limit) const;

  const bool verbose_;
  std::FILE* const out_;
  const std::chrono::milliseconds window_;
  // The log is a sink: writing to it does not change what it is, so const
  // users may count.
  mutable std::map<std::pair<const void*, int>, Limit> limits_;
};

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_LOG_H_

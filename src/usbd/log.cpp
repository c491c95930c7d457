// SPDX-License-Identifier: MIT

#include "usbd/log.h"

namespace korlin::usbd {

// Escapes and flushes each line, and holds back sources that repeat themselves: Admit counts,
// Remember keeps the text, and Line prints it. They share limits_, with one entry per source and
// kind, and the source pointer is only a key there. Held-back lines are counted out by the next
// Admit after the window, by FlushSuppressed or by Forget, whichever comes first.
void Log::Line(const std::string& text) const {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      clean += escaped;
    } else {
      clean += c;
    }
  }
  std::fprintf(out_, "korlin-usbd: %s\n", clean.c_str());
  std::fflush(out_);
}

bool Log::Admit(const void* source, int kind, Clock::time_point now) const {
  Limit& limit = limits_[{source, kind}];
  // `lines` is 0 only in a new entry, so a window starts with its first line.
  if (limit.lines == 0 || now - limit.windowStart >= window_) {
    if (limit.suppressed > 0) SaySuppressed(limit);
    limit.windowStart = now;
    limit.lines = 0;
    limit.suppressed = 0;
  }
  if (limit.lines >= kBurst) {
    ++limit.suppressed;
    return false;
  }
  ++limit.lines;
  return true;
}

const std::string& Log::Remember(const void* source, int kind, std::string text) const {
  Limit& limit = limits_[{source, kind}];
  limit.last = std::move(text);
  return limit.last;
}

void Log::SaySuppressed(const Limit& limit) const {
  // A window of 10000 ms is named "10 s", one of 1500 ms "1500 ms".
  Line(std::to_string(limit.suppressed) + " more line" + (limit.suppressed == 1 ? "" : "s") +
       " like \"" + limit.last + "\" suppressed in " +
       (window_.count() % 1000 == 0 ? std::to_string(window_.count() / 1000) + " s"
                                    : std::to_string(window_.count()) + " ms"));
}

int Log::FlushSuppressed(Clock::time_point now) const {
  int next = -1;
  for (auto it = limits_.begin(); it != limits_.end();) {
    Limit& limit = it->second;
    const auto end = limit.windowStart + window_;
    if (now < end) {
      if (limit.suppressed > 0) {
        // Rounded up, so a wait of this length does not end just before the window does.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
        if (next < 0 || left < next) next = static_cast<int>(left);
      }
      ++it;
      continue;
    }
    if (limit.suppressed > 0) SaySuppressed(limit);
    it = limits_.erase(it);  // a quiet source costs nothing
  }
  return next;
}

void Log::Forget(const void* source) const {
  // Keys sort by pointer, then kind, so one source's entries lie together from kind 0 on.
  for (auto it = limits_.lower_bound({source, 0});
       it != limits_.end() && it->first.first == source;) {
    if (it->second.suppressed > 0) SaySuppressed(it->second);
    it = limits_.erase(it);
  }
}

}  // namespace korlin::usbd

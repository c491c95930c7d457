// One line per event on standard error (the journal under systemd); transfer
// lines only when verbose.
#ifndef KORLIN_USBD_LOG_H_
#define KORLIN_USBD_LOG_H_

#include <cstdio>
#include <string>

namespace korlin::usbd {

class Log {
 public:
  explicit Log(bool verbose = false, std::FILE* out = stderr) : verbose_(verbose), out_(out) {}
  bool Verbose() const { return verbose_; }
  void Line(const std::string& text) const;
  void Transfer(const std::string& text) const {
    if (verbose_) Line(text);
  }

 private:
  const bool verbose_;
  std::FILE* const out_;
};

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_LOG_H_

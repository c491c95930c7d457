#include "usbd/log.h"

namespace korlin::usbd {

void Log::Line(const std::string& text) const {
  std::fprintf(out_, "korlin-usbd: %s\n", text.c_str());
  std::fflush(out_);
}

}  // namespace korlin::usbd

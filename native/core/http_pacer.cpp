#include "core/http_pacer.hpp"

#include <cstring>

namespace kmp::core::http {

std::string errno_text(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
}

}  // namespace kmp::core::http

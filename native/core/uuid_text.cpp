#include "core/uuid_text.hpp"

#include <uuid/uuid.h>

namespace kmp::core {

std::string new_uuid1_text() {
  uuid_t id;
  uuid_generate_time(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace kmp::core

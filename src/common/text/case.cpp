#include "common/text/case.hpp"

#include "common/utf8.hpp"

#include <glib.h>

namespace lumo::text {

std::string to_lower_unicode(std::string_view text) {
  std::string valid;
  if (!utf8::is_valid(text)) {
    for (std::size_t i = 0; i < text.size();) {
      const auto step = utf8::decode(text, i);
      utf8::append(valid, step.code_point);
      i += step.length;
    }
    text = valid;
  }
  gchar* lower = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

}  // namespace lumo::text

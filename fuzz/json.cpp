// json::parse_dom against nlohmann's own parser: the same texts accepted, strictly equal values
// (number kinds, float bits, member order), the same error texts. The documented differences:
// nlohmann ends the input at a NUL byte, parse_dom refuses bytes after the value even behind one;
// and nlohmann refuses escapes of lone surrogates, which parse_dom reads as U+FFFD, so nlohmann
// reads the text with those escapes written as \ufffd.
// Also: a dropped member path gives the parsed value without that member.
#include "common/json/dom.hpp"
#include "common/json/reader.hpp"
#include "support.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using lumo::fuzz::check;
using lumo::fuzz::Json;
using lumo::fuzz::strictly_equal;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumo::fuzz::as_text(data, size);
  const auto dom = lumo::json::parse_dom(text);
  Json reference;
  std::string reference_error;
  const auto mended = lumo::json::mend_lone_surrogates(text);
  try {
    reference = Json::parse(mended ? std::string_view(*mended) : text);
  } catch (const Json::exception& e) {
    reference_error = e.what();
  }
  const bool reference_ok = reference_error.empty();

  if (!dom) {
    if (reference_ok) {
      check(text.find('\0') != std::string_view::npos, "parse_dom refuses only what nlohmann refuses (or a NUL)",
            dom.error());
    } else {
      check(dom.error() == reference_error, "same error text", dom.error() + " | " + reference_error);
    }
    return 0;
  }
  check(reference_ok, "parse_dom accepts only what nlohmann accepts", reference_error);
  check(strictly_equal(*dom, reference), "same value", reference.dump(-1, ' ', false, Json::error_handler_t::replace));

  // Drop the first member, and the first member of that when it is an object too.
  if (!dom->is_object() || dom->empty()) return 0;
  std::vector<std::string_view> path{dom->begin().key()};
  if (const auto& inner = dom->begin().value(); inner.is_object() && !inner.empty()) {
    path.push_back(inner.begin().key());
  }
  for (std::size_t n = 1; n <= path.size(); ++n) {
    const std::vector<std::string_view> drop(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
    const auto dropped = lumo::json::parse_dom(text, drop);
    check(dropped.has_value(), "a dropped member does not change acceptance");
    Json expected = reference;
    lumo::json::erase_path(expected, drop);
    check(strictly_equal(*dropped, expected), "a dropped member is left out, nothing else");
  }
  return 0;
}

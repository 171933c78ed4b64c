// The URL parser: an href parses back to the same href, for the input alone and against a few
// bases of different kinds (the reparse needs no base, and a base does not change it). The
// pathname setter's result keeps the same property.
#include "common/url/url.hpp"
#include "support.hpp"

#include <string>
#include <vector>

namespace {

using lumo::fuzz::check;
namespace url = lumo::url;

void idempotent(const url::Url& u, const std::vector<url::Url>& bases) {
  const std::string href = u.href();
  const auto again = url::parse(href);
  check(again.has_value(), "an href parses", href);
  check(again->href() == href, "an href parses to itself", href + " -> " + again->href());
  for (const auto& base : bases) {
    const auto against = url::parse(href, &base);
    check(against.has_value() && against->href() == href, "an href ignores the base", href + " on " + base.href());
  }
}

const std::vector<url::Url>& bases() {
  static const std::vector<url::Url> all = [] {
    std::vector<url::Url> out;
    for (const char* text : {"https://user:pw@example.com:8080/a/b?q=1#f", "file:///C:/dir/file.txt", "file://host/share/x",
                             "http://[::1]/", "sc://h/p/q", "sc:/p/q", "about:blank", "mailto:x@example.com"}) {
      out.push_back(*url::parse(text));
    }
    return out;
  }();
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = lumo::fuzz::as_text(data, size);
  if (auto u = url::parse(text)) idempotent(*u, bases());
  for (const auto& base : bases()) {
    if (auto u = url::parse(text, &base)) idempotent(*u, bases());
    url::Url changed = base;
    changed.set_pathname(text);
    idempotent(changed, bases());
  }
  return 0;
}

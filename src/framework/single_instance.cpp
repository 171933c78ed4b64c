/*
 * Packs a later start's working folder and arguments into one bar-separated, NUL-ended text for
 * the hand-over, and unpacks it on the receiving side. For example, folder "C:\w" with arguments
 * {"a","b"} encodes to "C:\w|a|b\0", which decodes back to the same folder and arguments.
 */
#include "framework/single_instance.hpp"

namespace lumo::framework {

std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args) {
  std::string out(cwd);
  out += '|';
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += '|';
    out += args[i];
  }
  // The NUL is part of the returned string, so its size counts it; the Windows sender sends that
  // size.
  out += '\0';
  return out;
}

// An empty text gives an empty folder and no arguments.
Handover decode_handover(std::string_view data) {
  if (auto nul = data.find('\0'); nul != std::string_view::npos) data = data.substr(0, nul);
  Handover h;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    auto bar = data.find('|', start);
    auto part = data.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (first) {
      h.cwd = part;
      first = false;
    } else {
      h.args.emplace_back(part);
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return h;
}

}  // namespace lumo::framework

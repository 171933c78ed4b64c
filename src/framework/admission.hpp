// Admission of page calls: the per-run invoke key, then the grants by window label and page address.
#pragma once

#include "common/url/url.hpp"
#include "framework/config.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::framework {

struct CallOrigin {
  std::string_view command;
  std::string_view label;     // the calling window
  std::string_view page_url;  // what the calling web view shows at the moment of the call
  std::optional<std::string_view> key;  // the invoke key the call carried, if any
  const url::Url* parsed_page = nullptr;  // page_url already parsed (null: parsed here)
};

struct Admission {
  enum class Verdict {
    Drop,     // wrong or missing key: no answer at all
    Reject,   // answer with `error`
    Plugin,   // hand to plugin `plugin`, command `plugin_command`
    Program,  // hand to the program's command handler
  };
  Verdict verdict = Verdict::Drop;
  std::string error;
  std::string plugin;
  std::string plugin_command;
};

inline std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}
inline std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

// The grants of a context, prepared once; decide() is a pure function of its arguments.
class AccessControl {
 public:
  AccessControl(const Context& context, std::string invoke_key);
  Admission decide(const CallOrigin& call) const;

  // True when the address is a local page: the application scheme, or the main page's origin.
  bool is_local_page(const url::Url& page) const;

 private:
  struct Pattern {
    std::string scheme, host, path_glob;
    std::optional<std::uint16_t> port;
  };
  struct Grant {
    std::vector<std::string> windows;
    bool local_pages = false;
    std::vector<Pattern> patterns;
    std::vector<std::string> commands;  // "plugin:window|close", or "plugin:window|*"
  };
  bool page_matches(const Grant& grant, const url::Url& page) const;

  std::string key_;
  std::optional<url::Url> main_page_;
  std::vector<Grant> grants_;
};

}  // namespace lumo::framework

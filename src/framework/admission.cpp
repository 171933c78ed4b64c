/*
 * Decides whether a page call may run and where it goes. The constructor parses each capability's
 * remote patterns once into scheme, host, path glob and port. decide() first checks the invoke
 * key. It then looks for a grant whose window list holds the caller's label and whose pages cover
 * the calling address. Plugin calls also need that grant to name the command or the plugin's
 * wildcard. A wrong key gives Drop and a missing grant gives Reject with the ACL text; otherwise
 * the call goes to Plugin or Program.
 */
#include "framework/admission.hpp"

#include <algorithm>

namespace lumo::framework {
namespace {

// '*' matches any run of characters (including '/'); everything else matches itself.
bool glob_match(std::string_view glob, std::string_view text) {
  std::size_t g = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      mark = t;
    } else if (g < glob.size() && glob[g] == text[t]) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      g = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

AccessControl::AccessControl(const Context& context, std::string invoke_key) : key_(std::move(invoke_key)) {
  if (auto main = url::parse(context.main_page_url)) main_page_.emplace(std::move(*main));
  for (const auto& cap : context.capabilities) {
    Grant grant;
    grant.windows = cap.windows;
    grant.local_pages = cap.local_pages;
    for (const auto& text : cap.remote_patterns) {
      auto parsed = url::parse(text);
      if (!parsed || !parsed->host()) continue;  // a malformed pattern grants nothing
      grant.patterns.push_back({parsed->scheme(), *parsed->host(), parsed->pathname(), parsed->port_or_default()});
    }
    grant.commands = cap.commands;
    grants_.push_back(std::move(grant));
  }
}

bool AccessControl::is_local_page(const url::Url& page) const {
  if (page.scheme() == app_scheme) return true;
  // The main page's site: same scheme, host and port as the main page address.
  return main_page_ && page.scheme() == main_page_->scheme() && page.host() && page.host() == main_page_->host() &&
         page.port_or_default() == main_page_->port_or_default();
}

bool AccessControl::page_matches(const Grant& grant, const url::Url& page) const {
  if (grant.local_pages && is_local_page(page)) return true;
  if (!page.host()) return false;
  for (const auto& p : grant.patterns) {
    if (page.scheme() == p.scheme && *page.host() == p.host && page.port_or_default() == p.port &&
        glob_match(p.path_glob, page.pathname()))
      return true;
  }
  return false;
}

Admission AccessControl::decide(const CallOrigin& call) const {
  Admission out;
  // An empty own key admits nothing, so a call that carries an empty key can never pass.
  if (!call.key || *call.key != key_ || key_.empty()) return out;  // Drop

  bool window_and_page = false;  // some grant covers this window showing this page
  bool command_granted = false;  // ... and names this plugin command
  const bool is_plugin = call.command.starts_with("plugin:");
  std::string_view plugin, plugin_command;
  if (is_plugin) {
    // Strips the 7-character "plugin:" prefix. "plugin:window|close" gives plugin "window" and
    // command "close", while "plugin:|x" or "plugin:window|" leave both empty and end in Reject.
    auto body = call.command.substr(7);
    auto bar = body.find('|');
    if (bar != std::string_view::npos && bar > 0 && bar + 1 < body.size()) {
      plugin = body.substr(0, bar);
      plugin_command = body.substr(bar + 1);
    }
  }
  std::optional<url::Url> parsed;
  if (!call.parsed_page)
    if (auto r = url::parse(call.page_url)) parsed.emplace(std::move(*r));
  // If the address does not parse, `page` stays null and no grant can match.
  const url::Url* page = call.parsed_page ? call.parsed_page : parsed ? &*parsed : nullptr;
  for (const auto& grant : grants_) {
    // Every grant is scanned, because the command may be named in a different grant for the same
    // window and page.
    if (!page || !contains(grant.windows, call.label) || !page_matches(grant, *page)) continue;
    window_and_page = true;
    if (!plugin.empty()) {
      std::string any = "plugin:" + std::string(plugin) + "|*";
      if (contains(grant.commands, call.command) || contains(grant.commands, any)) command_granted = true;
    }
  }

  // Plugin calls need a grant naming the command; other commands only need a grant covering the
  // window and page.
  if (is_plugin ? !command_granted : !window_and_page) {
    out.verdict = Admission::Verdict::Reject;
    out.error = not_allowed_text(call.command);
    return out;
  }
  if (is_plugin) {
    out.verdict = Admission::Verdict::Plugin;
    out.plugin = plugin;
    out.plugin_command = plugin_command;
  } else {
    out.verdict = Admission::Verdict::Program;
  }
  return out;
}

}  // namespace lumo::framework

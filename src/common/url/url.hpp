// WHATWG URL Standard: the basic URL parser, the serializer, and the protocol and pathname setters.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::url {

class Url {
 public:
  // The URL's serialization ("href").
  std::string href() const;

  const std::string& scheme() const { return scheme_; }  // lower case, without ':'
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialized host (domain, IPv4 text, or "[IPv6]"), or nullopt for a URL without host.
  const std::optional<std::string>& host() const { return host_; }
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default port when none is given (nullopt when neither).
  std::optional<std::uint16_t> port_or_default() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?..."
  std::string hash() const;    // "" or "#..."
  std::string origin() const;  // "null" for opaque origins
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  // Setters with the URL Standard's state overrides; invalid input leaves the URL unchanged.
  void set_protocol(std::string_view value);
  void set_pathname(std::string_view value);

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` against an optional base. Failure texts: "empty host", "invalid international
// domain name", "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid
// domain character", "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "URLs more than 4 GB are not supported".
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The URL Standard's domain to ASCII (UTS #46 non-transitional, then the forbidden domain code
// point check).
Result<std::string> domain_to_ascii(std::string_view domain, bool be_strict = false);

}  // namespace lumo::url

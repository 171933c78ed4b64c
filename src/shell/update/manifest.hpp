// The custom updater's manifest record and how it is read from the manifest's body.
#pragma once

#include "common/json/record.hpp"
#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace lumo::shell {

struct CustomUpdateManifest {
  std::string version;                // the latest version (checked for blankness by the fetch)
  std::string url;                    // the installer's URL (likewise)
  std::optional<std::string> sha256;  // the installer's SHA-256 in hexadecimal
  std::optional<std::string> notes;   // release notes, passed to the page unchanged

  static constexpr auto json_shape() {
    using M = CustomUpdateManifest;
    return json::record<M>("CustomUpdateManifest", json::field("version", &M::version), json::field("url", &M::url),
                           json::field("sha256", &M::sha256), json::field("notes", &M::notes));
  }
  bool operator==(const CustomUpdateManifest&) const = default;
};

// The manifest from a JSON text; the error is the reader's text ("missing field `url` at line 1
// column 20").
Result<CustomUpdateManifest> read_update_manifest(std::string_view text);

// The manifest from a response body; the error is the HTTP client's decoding text,
// "error decoding response body: {reader's text}".
Result<CustomUpdateManifest> read_update_manifest_body(std::string_view body);

}  // namespace lumo::shell

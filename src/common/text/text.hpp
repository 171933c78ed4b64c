// Decoding of byte bodies to UTF-8 text by WHATWG encoding labels (the Encoding Standard's
// "decode": a byte order mark wins over the label, malformed input becomes U+FFFD).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumo::text {

// The canonical encoding name for a WHATWG label ("latin1" -> "windows-1252"), matched without
// regard to ASCII case after trimming ASCII white space; nullopt for an unknown label.
std::optional<std::string> encoding_for_label(std::string_view label);

// Decodes `bytes` to UTF-8. A UTF-8, UTF-16LE or UTF-16BE byte order mark overrides `label` and
// is removed; an unknown or empty label means UTF-8. Never fails: invalid sequences are replaced
// by U+FFFD.
std::string decode_to_utf8(std::span<const std::uint8_t> bytes, std::string_view label);
std::string decode_to_utf8(std::string_view bytes, std::string_view label);

}  // namespace lumo::text

/*
 * Decodes single JSON arguments into typed values and builds the framework's failure texts. Each
 * Decode specialization checks the JSON kind and returns either the value or a text from the JSON
 * helpers. lookup finds the raw value in the call's payload. The templates in the header combine
 * the two and wrap any failure with invalid_args_text.
 */
#include "shell/args.hpp"

#include "common/json/json.hpp"

#include <limits>

namespace lumo::shell {

using json::invalid_type_text;
using json::invalid_value_text;
namespace expected = json::expected;

Result<std::string> Decode<std::string>::from(const Json& v) {
  if (!v.is_string()) return fail(invalid_type_text(v, expected::string));
  return v.get<std::string>();
}

Result<double> Decode<double>::from(const Json& v) {
  // Any JSON number is accepted, integers included.
  if (!v.is_number()) return fail(invalid_type_text(v, expected::f64));
  return v.get<double>();
}

Result<bool> Decode<bool>::from(const Json& v) {
  if (!v.is_boolean()) return fail(invalid_type_text(v, expected::boolean));
  return v.get<bool>();
}

namespace {
// Unsigned integers: a fraction is the wrong type, a negative or too large integer the wrong value.
template <class U>
Result<U> decode_unsigned(const Json& v, std::string_view wanted) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // Example: 70000 for u16 exceeds 65535 and is an invalid value, not a wrong type.
    if (n > std::numeric_limits<U>::max()) return fail(invalid_value_text(v, wanted));
    return static_cast<U>(n);
  }
  // Reached only for signed integers, which at this point are negative, e.g. -1.
  if (v.is_number_integer()) return fail(invalid_value_text(v, wanted));  // negative
  // Fractions such as 1.5, strings and every other kind count as wrong types.
  return fail(invalid_type_text(v, wanted));
}
}  // namespace

Result<std::uint16_t> Decode<std::uint16_t>::from(const Json& v) {
  return decode_unsigned<std::uint16_t>(v, expected::u16);
}

Result<std::uint64_t> Decode<std::uint64_t>::from(const Json& v) {
  return decode_unsigned<std::uint64_t>(v, expected::u64);
}

Result<std::vector<std::string>> Decode<std::vector<std::string>>::from(const Json& v) {
  if (!v.is_array()) return fail(invalid_type_text(v, expected::sequence));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = Decode<std::string>::from(item);
    // The first bad element fails the whole list with that element's text, without its index.
    if (!s) return fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view inner) {
  // Example: key port and command obs_connect give "invalid args `port` for command `obs_connect`:
  // " followed by the inner text.
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(inner);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

namespace detail {

Result<const Json*> lookup(const framework::InvokePayload& payload, std::string_view command, std::string_view key) {
  const auto* json = std::get_if<Json>(&payload);
  // A bytes payload is an error here, unlike a non-object JSON payload below.
  if (json == nullptr) return fail(invalid_args_text(command, key, bytes_payload_text(command, key)));
  // A non-object payload reads as a missing key, so decode_required reports it as missing and
  // decode_optional as not given.
  if (!json->is_object()) return static_cast<const Json*>(nullptr);
  auto it = json->find(std::string(key));
  if (it == json->end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

}  // namespace detail

}  // namespace lumo::shell

// Decoding of page arguments: one JSON value into a typed argument, with the framework's texts.
#pragma once

#include "common/result.hpp"
#include "framework/invoke.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::shell {

using framework::Json;

// The decoder for one argument type. Each returns the value or the decoder's description of the
// mismatch in the JSON reader's words, e.g. `invalid type: string "abc", expected f64` (the inner
// text of "invalid args ...").
template <class T>
struct Decode;

template <>
struct Decode<std::string> {
  static Result<std::string> from(const Json& v);
};
template <>
struct Decode<double> {
  static Result<double> from(const Json& v);
};
template <>
struct Decode<bool> {
  static Result<bool> from(const Json& v);
};
template <>
struct Decode<std::uint16_t> {
  static Result<std::uint16_t> from(const Json& v);
};
template <>
struct Decode<std::uint64_t> {
  static Result<std::uint64_t> from(const Json& v);
};
template <>
struct Decode<std::vector<std::string>> {
  static Result<std::vector<std::string>> from(const Json& v);
};
// Any JSON value, taken as it is.
template <>
struct Decode<Json> {
  static Result<Json> from(const Json& v) { return v; }
};

// Texts of argument failures, as the framework words them.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view inner);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

// Decodes the argument `key` of `command` from the call's payload. A missing key (or a payload that
// is not an object) fails; the returned error is the whole "invalid args ..." text.
template <class T>
Result<T> decode_required(const framework::InvokePayload& payload, std::string_view command, std::string_view key);

// As decode_required, but a missing key or null is "not given".
template <class T>
Result<std::optional<T>> decode_optional(const framework::InvokePayload& payload, std::string_view command,
                                         std::string_view key);

namespace detail {
// The value under `key`, nullptr when absent; an error text for a bytes payload.
Result<const Json*> lookup(const framework::InvokePayload& payload, std::string_view command, std::string_view key);
}  // namespace detail

template <class T>
Result<T> decode_required(const framework::InvokePayload& payload, std::string_view command, std::string_view key) {
  auto found = detail::lookup(payload, command, key);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr) return fail(invalid_args_text(command, key, missing_key_text(command, key)));
  auto value = Decode<T>::from(**found);
  if (!value) return fail(invalid_args_text(command, key, value.error()));
  return value;
}

template <class T>
Result<std::optional<T>> decode_optional(const framework::InvokePayload& payload, std::string_view command,
                                         std::string_view key) {
  auto found = detail::lookup(payload, command, key);
  if (!found) return fail(std::move(found.error()));
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  auto value = Decode<T>::from(**found);
  if (!value) return fail(invalid_args_text(command, key, value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace lumo::shell

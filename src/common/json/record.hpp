// Typed JSON records: a plain struct declares its JSON shape once, and is read straight from the
// text and written back in declaration order.
//
//   struct Job {
//     std::string id;
//     std::optional<std::string> status;
//     static constexpr auto json_shape() {
//       return json::record<Job>("Job", json::field("id", &Job::id), json::field("status", &Job::status));
//     }
//   };
//   Result<Job> job = json::read_json<Job>(text);
//
// Reading rules: a record is a JSON object or an array of its fields in declared order. In an
// object, keys are compared exactly; unknown keys are skipped with their values; a known key
// given twice is refused ("duplicate field `k`"); a missing field is refused ("missing field
// `k`") unless its member is a std::optional, which null also leaves empty. An array needs one
// element per field ("invalid length n, expected struct Job with 2 elements"); more elements are
// "trailing characters". The first fault ends the whole read. Field members may be std::string,
// bool, std::uint64_t, Json (any value), another record, or std::optional of one of these.
#pragma once

#include "common/json/json.hpp"
#include "common/json/reader.hpp"
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace lumo::json {

template <class T, class M>
struct Field {
  using member_type = M;
  std::string_view key;
  M T::*member;
};

template <class T, class... M>
struct Shape {
  std::string_view name;
  std::tuple<Field<T, M>...> fields;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <class T, class... M>
constexpr Shape<T, M...> record(std::string_view name, Field<T, M>... fields) {
  return {name, {fields...}};
}

template <class T>
concept JsonRecord = requires { T::json_shape(); };

// How one kind of member is read and written.
template <class V>
struct Codec;

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out, expected::string); }
  static Json write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out, expected::boolean); }
  static Json write(bool v) { return v; }
};

template <>
struct Codec<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out, expected::u64); }
  static Json write(std::uint64_t v) { return v; }
};

template <>
struct Codec<Json> {
  static bool read(Reader& r, Json& out) { return r.read_any(out); }
  static Json write(const Json& v) { return v; }
};

template <class X>
struct Codec<std::optional<X>> {
  static bool read(Reader& r, std::optional<X>& out) {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    return Codec<X>::read(r, out.emplace());
  }
  static Json write(const std::optional<X>& v) { return v ? Codec<X>::write(*v) : Json(nullptr); }
};

namespace detail {

template <class M>
inline constexpr bool is_optional = false;
template <class X>
inline constexpr bool is_optional<std::optional<X>> = true;

std::string array_description(std::string_view name, std::size_t fields);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string invalid_length(std::size_t found, std::string_view expected);

template <class T, class... M>
bool read_object(Reader& r, T& out, const Shape<T, M...>& shape) {
  constexpr std::size_t n = sizeof...(M);
  using Indices = std::index_sequence_for<M...>;
  std::array<bool, n> seen{};
  std::string& key = r.key_buffer();
  bool first = true;
  for (;;) {
    bool has_key = false;
    if (!r.next_key(first, has_key, key)) return false;
    if (!has_key) break;

    std::size_t index = n;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(shape.fields).key == key ? (index = I, true) : false) || ...);
    }(Indices{});
    if (index == n) {
      if (!r.colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen[index]) return r.fault_unplaced(duplicate_field(key));
    seen[index] = true;
    if (!r.colon()) return false;

    bool ok = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == index ? (ok = Codec<M>::read(r, out.*std::get<I>(shape.fields).member), true) : false) || ...);
    }(Indices{});
    if (!ok) return false;
  }

  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((seen[I] || is_optional<M> || r.fault_unplaced(missing_field(std::get<I>(shape.fields).key))) && ...);
  }(Indices{});
}

template <class T, class... M>
bool read_array(Reader& r, T& out, const Shape<T, M...>& shape) {
  std::size_t count = 0;
  bool first = true;
  auto element = [&](const auto& f) -> bool {
    using Member = typename std::remove_cvref_t<decltype(f)>::member_type;
    bool has_element = false;
    if (!r.next_element(first, has_element)) return false;
    if (!has_element) {
      return r.fault_unplaced(invalid_length(count, array_description(shape.name, sizeof...(M))));
    }
    ++count;
    return Codec<Member>::read(r, out.*f.member);
  };
  return std::apply([&](const auto&... f) { return (element(f) && ...); }, shape.fields);
}

}  // namespace detail

template <JsonRecord T>
struct Codec<T> {
  static bool read(Reader& r, T& out) {
    constexpr auto shape = T::json_shape();
    Reader::Form form{};
    if (!r.begin_record(form, shape.name)) return false;
    const bool ok = form == Reader::Form::object ? detail::read_object(r, out, shape) : detail::read_array(r, out, shape);
    return r.end_record(form, ok);
  }

  static Json write(const T& v) {
    constexpr auto shape = T::json_shape();
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          ((out[std::string(f.key)] =
                Codec<typename std::remove_cvref_t<decltype(f)>::member_type>::write(v.*f.member)),
           ...);
        },
        shape.fields);
    return out;
  }
};

// Reads one whole JSON text (white space around it allowed) as a T.
template <class T>
Result<T> read_json(std::string_view text) {
  Reader reader(text);
  T out{};
  if (!Codec<T>::read(reader, out) || !reader.end_input()) return fail(reader.error());
  return out;
}

template <JsonRecord T>
Result<T> read_record(std::string_view text) {
  return read_json<T>(text);
}

// The JSON object of a record, keys in declared order, absent optionals as null.
template <class T>
Json to_json(const T& value) {
  return Codec<T>::write(value);
}

// A response body read as a T, its fault told the way the HTTP client tells a body that does
// not decode: "error decoding response body: {reader's text}".
inline constexpr std::string_view decoding_body_error = "error decoding response body";

std::string body_decoding_error(std::string_view reader_text);

template <class T>
Result<T> read_response_body(std::string_view body) {
  auto r = read_json<T>(body);
  if (!r) return fail(body_decoding_error(r.error()));
  return r;
}

}  // namespace lumo::json

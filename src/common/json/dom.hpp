// A fast reader that gives exactly what Json::parse gives: the same values, member order and
// handling of repeated keys, and on failure the same error text (nlohmann's `what()`); but for
// escapes of lone surrogates, which read as U+FFFD (see mend_lone_surrogates).
#pragma once

#include "common/json/json.hpp"

#include <span>
#include <string>
#include <string_view>

namespace lumo::json {

// One JSON document into a Json. When `drop` names a path of object members (for example
// {"d", "responseData"}), the value found there is checked like any other but not kept: the
// member is left out of its object. Errors are Json::parse's texts, unchanged; unlike Json::parse,
// which stops at a NUL byte, bytes after the value are refused even behind a NUL.
Result<Json> parse_dom(std::string_view text, std::span<const std::string_view> drop = {});

// Leaves out the member that `path` names, when the document has it.
void erase_path(Json& root, std::span<const std::string_view> path);

}  // namespace lumo::json

// Objects filled once from the members a reader gathered in text order.
#pragma once

#include "common/json/json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace lumo::json {

using Members = std::vector<std::pair<std::string, Json>>;

// An object holding `members` (moved out) in their order. A repeated key keeps its first place
// and takes its last value. O(n log n) in the number of members, however many keys repeat.
Json object_from_members(Members& members);

}  // namespace lumo::json

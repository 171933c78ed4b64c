// Objects filled once from the members a reader gathered in text order.
#pragma once

#include "common/json/json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace lumo::json {

using Members = std::vector<std::pair<std::string, Json>>;

// An object holding `members` (moved out) in their order. A repeated key keeps its first place
// and takes its last value. Linear in the number of members as a rule, O(n log n) at worst.
Json object_from_members(Members& members);

}  // namespace lumo::json

#include "common/json/members.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>

namespace lumo::json {

namespace {

// Up to this many members a linear search for each key costs less than sorting them.
constexpr std::size_t kLinearLimit = 16;

}  // namespace

Json object_from_members(Members& gathered) {
  Json object = Json::object();
  auto& members = object.get_ref<Json::object_t&>();
  // The member vector copies its elements when it grows (their keys are const): fill it once.
  members.reserve(gathered.size());
  const std::size_t n = gathered.size();
  if (n <= kLinearLimit) {
    for (auto& [k, v] : gathered) {
      auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == k; });
      if (it != members.end()) it->second = std::move(v);
      else members.emplace_back(std::move(k), std::move(v));
    }
    return object;
  }

  // Members sorted by key, equal keys in text order: each run of one key gives its first place
  // and its last value.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return gathered[a].first < gathered[b].first; });
  constexpr std::size_t kDropped = SIZE_MAX;
  std::vector<std::size_t> value_of(n);  // for each member: where its value comes from, or kDropped
  bool repeats = false;
  for (std::size_t run = 0; run < n;) {
    std::size_t end = run + 1;
    while (end < n && gathered[order[end]].first == gathered[order[run]].first) ++end;
    value_of[order[run]] = order[end - 1];
    for (std::size_t k = run + 1; k < end; ++k) value_of[order[k]] = kDropped;
    repeats = repeats || end - run > 1;
    run = end;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!repeats) {
      members.emplace_back(std::move(gathered[i].first), std::move(gathered[i].second));
    } else if (value_of[i] != kDropped) {
      // A later value belongs to a repeat that is dropped, so each value moves once.
      members.emplace_back(std::move(gathered[i].first), std::move(gathered[value_of[i]].second));
    }
  }
  return object;
}

}  // namespace lumo::json

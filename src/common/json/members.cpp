#include "common/json/members.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string_view>

namespace lumo::json {

namespace {

// Up to this many members a linear search for each key costs less than an index.
constexpr std::size_t kLinearLimit = 16;

// For each member: the member whose value it takes (itself, or the last repeat of its key), or
// kDropped for a repeat, which gives its value to the first one. Left empty when no key repeats.
constexpr std::size_t kDropped = SIZE_MAX;
using ValueOf = std::vector<std::size_t>;

void mark_repeat(ValueOf& value_of, std::size_t n, std::size_t first, std::size_t repeat) {
  if (value_of.empty()) {
    value_of.resize(n);
    std::iota(value_of.begin(), value_of.end(), std::size_t{0});
  }
  value_of[first] = repeat;
  value_of[repeat] = kDropped;
}

// Marks the repeats among `run`, members in text order: sorted by key (stable, so equal keys stay
// in text order), each key's first member takes the value of its last.
void mark_repeats_by_sorting(const Members& gathered, std::vector<std::size_t>& run, ValueOf& value_of) {
  std::stable_sort(run.begin(), run.end(),
                   [&](std::size_t a, std::size_t b) { return gathered[a].first < gathered[b].first; });
  for (std::size_t start = 0; start < run.size();) {
    std::size_t end = start + 1;
    for (; end < run.size() && gathered[run[end]].first == gathered[run[start]].first; ++end) {
      mark_repeat(value_of, gathered.size(), run[start], run[end]);
    }
    start = end;
  }
}

// Members are put in order of a part of their keys' hash (a stable radix sort, which reads and
// writes memory in order: at a hundred thousand members and more, random look-ups in a hash table
// cost more than everything else), so that equal keys meet among the few members of equal hash.
// Linear as a rule; keys made to share a hash are sorted by key, O(n log n).
void find_repeats(const Members& gathered, ValueOf& value_of) {
  const std::size_t n = gathered.size();
  if (n >= UINT32_MAX) {
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    return mark_repeats_by_sorting(gathered, all, value_of);
  }

  struct Entry {
    std::uint32_t hash;
    std::uint32_t member;
  };
  std::vector<Entry> entries(n), sorted(n);
  for (std::size_t i = 0; i < n; ++i) {
    entries[i] = {static_cast<std::uint32_t>(std::hash<std::string_view>{}(gathered[i].first)),
                  static_cast<std::uint32_t>(i)};
  }
  // 16 bits of hash leave a few members per value below a quarter of a million members; more
  // members take all 32.
  const int passes = n < (std::size_t{1} << 18) ? 2 : 4;
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = 8 * pass;
    std::array<std::size_t, 257> start{};
    for (const Entry& e : entries) ++start[((e.hash >> shift) & 0xFF) + 1];
    for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
    for (const Entry& e : entries) sorted[start[(e.hash >> shift) & 0xFF]++] = e;
    entries.swap(sorted);
  }
  const std::uint32_t mask = passes == 4 ? UINT32_MAX : 0xFFFF;

  std::vector<std::size_t> run;
  for (std::size_t first = 0; first < n;) {
    std::size_t end = first + 1;
    while (end < n && ((entries[end].hash ^ entries[first].hash) & mask) == 0) ++end;
    const std::size_t length = end - first;
    if (length <= 8) {
      // Each member against the ones before it; the first equal key met is its first member.
      for (std::size_t j = first + 1; j < end; ++j) {
        for (std::size_t k = first; k < j; ++k) {
          if (gathered[entries[k].member].first == gathered[entries[j].member].first) {
            mark_repeat(value_of, n, entries[k].member, entries[j].member);
            break;
          }
        }
      }
    } else {
      run.clear();
      for (std::size_t k = first; k < end; ++k) run.push_back(entries[k].member);
      mark_repeats_by_sorting(gathered, run, value_of);
    }
    first = end;
  }
}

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

  ValueOf value_of;
  find_repeats(gathered, value_of);
  for (std::size_t i = 0; i < n; ++i) {
    if (value_of.empty()) {
      members.emplace_back(std::move(gathered[i].first), std::move(gathered[i].second));
    } else if (value_of[i] != kDropped) {
      // A later value belongs to a repeat that is dropped, so each value moves once.
      members.emplace_back(std::move(gathered[i].first), std::move(gathered[value_of[i]].second));
    }
  }
  return object;
}

}  // namespace lumo::json

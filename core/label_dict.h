// LabelDict: the namespace-wide interning of label names to dense 32-bit ids.
//
// Invariant: `index` maps every name in `names` to the position of its first occurrence and
// holds no other name. A dictionary read from a manifest may repeat a name; the later
// positions still resolve to that name by id, while lookup by name answers the first id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::core {

class LabelDict {
 public:
  LabelDict() = default;
  // Rebuilds the index from stored names (first occurrence wins).
  static LabelDict from_names(std::vector<std::string> names);

  // The id of `name`, appending it with the next id when it is new.
  uint32_t get_or_insert(std::string_view name);

  std::optional<uint32_t> find(std::string_view name) const;
  // The name of an id, or null when the id is out of range.
  const std::string* name_of(uint32_t id) const;
  const std::vector<std::string>& names() const { return names_; }
  size_t size() const { return names_.size(); }

  friend bool operator==(const LabelDict& a, const LabelDict& b) { return a.names_ == b.names_; }

 private:
  std::vector<std::string> names_;
  std::map<std::string, uint32_t, std::less<>> index_;
};

}  // namespace velkor::core

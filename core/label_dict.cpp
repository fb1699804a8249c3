// Label interning. Lookup by name answers the first id of a name, and appending never reuses or
// renumbers an id, because label ids are stored in node tables and must keep meaning the same
// label for as long as any table holds them.
#include "core/label_dict.h"

namespace velkor::core {

LabelDict LabelDict::from_names(std::vector<std::string> names) {
  LabelDict d;
  for (size_t i = 0; i < names.size(); ++i) d.index_.try_emplace(names[i], static_cast<uint32_t>(i));
  d.names_ = std::move(names);
  return d;
}

uint32_t LabelDict::get_or_insert(std::string_view name) {
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  auto id = static_cast<uint32_t>(names_.size());
  names_.emplace_back(name);
  index_.emplace(std::string(name), id);
  return id;
}

std::optional<uint32_t> LabelDict::find(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const std::string* LabelDict::name_of(uint32_t id) const {
  return id < names_.size() ? &names_[id] : nullptr;
}

}  // namespace velkor::core

// Row: one binding row, an ordered map from binding name to RuntimeValue.
//
// Names are ordered by their bytes and held once: binding a name again replaces its value.
// Merging row B into row A binds each of B's bindings into A, B's values winning. Operators pass
// owned row lists (`Rows`) by value.
//
// Stored as a vector of (name, value) pairs sorted by name: rows hold a handful of bindings and
// are copied often, which a flat vector does with one allocation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/exec/value.h"

namespace velkor::query {

class Row {
 public:
  using Binding = std::pair<std::string, RuntimeValue>;
  using const_iterator = std::vector<Binding>::const_iterator;

  Row() = default;
  Row(std::initializer_list<Binding> bindings);

  // Binds `name` to `value`, replacing an earlier binding of the name.
  void bind(std::string name, RuntimeValue value);
  // The value bound to `name`, or null when it is not bound. The pointer is valid until the row
  // is next changed.
  const RuntimeValue* get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name) != nullptr; }
  // Removes the binding of `name`; false when there was none.
  bool unbind(std::string_view name);
  // Binds every binding of `other` into this row; `other`'s values win.
  void merge(const Row& other);
  void merge(Row&& other);

  std::size_t size() const { return bindings_.size(); }
  // The bindings the row has room for without growing (what it takes in memory).
  std::size_t capacity() const { return bindings_.capacity(); }
  bool empty() const { return bindings_.empty(); }
  // Bindings in ascending byte order of the names.
  const_iterator begin() const { return bindings_.begin(); }
  const_iterator end() const { return bindings_.end(); }

  // The row's key text (query/exec/key.h): DISTINCT and UNION order rows by it.
  std::string key_string() const;

  friend bool operator==(const Row&, const Row&) = default;

 private:
  std::vector<Binding> bindings_;
};

using Rows = std::vector<Row>;

}  // namespace velkor::query

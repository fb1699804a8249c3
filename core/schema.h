// The declared schema of a namespace and the property-name rule that guards it.
//
// A schema is plain data: created empty at bootstrap, read with a manifest and copied into
// each successor. The only check on it is `validate_property_name`, applied whenever a
// `PropertyDef` is built from its stored form.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace velkor::core {

struct DataType {
  // Stored discriminants; never renumber.
  enum class Kind : uint8_t {
    Bool,
    Int32,
    Int64,
    Float32,
    Float64,
    Utf8,
    LargeUtf8,
    Binary,
    Date32,
    TimestampMicrosUtc,
    FloatVector,
    Json,
  };
  // The number of kinds: tables indexed by kind (the stored names) have exactly this many rows.
  static constexpr size_t kKindCount = static_cast<size_t>(Kind::Json) + 1;
  Kind kind = Kind::Bool;
  uint32_t dim = 0;  // only for FloatVector

  static DataType float_vector(uint32_t dim) { return {Kind::FloatVector, dim}; }
  friend bool operator==(const DataType&, const DataType&) = default;
};

// A declared property whose name has not yet passed the property-name rule (the stored form).
struct PropertyDefRepr {
  std::string name;
  DataType data_type;
  bool nullable = false;
  bool unique = false;
  bool indexed = false;
  friend bool operator==(const PropertyDefRepr&, const PropertyDefRepr&) = default;
};

// A declared property; `name` always satisfies `validate_property_name`.
class PropertyDef {
 public:
  static std::expected<PropertyDef, CoreError> from_repr(PropertyDefRepr repr);
  PropertyDefRepr to_repr() const { return repr_; }

  const std::string& name() const { return repr_.name; }
  const DataType& data_type() const { return repr_.data_type; }
  bool nullable() const { return repr_.nullable; }
  bool unique() const { return repr_.unique; }
  bool indexed() const { return repr_.indexed; }

  friend bool operator==(const PropertyDef&, const PropertyDef&) = default;

 private:
  explicit PropertyDef(PropertyDefRepr repr) : repr_(std::move(repr)) {}
  PropertyDefRepr repr_;
};

struct LabelDef {
  std::string name;
  std::vector<PropertyDef> properties;  // declaration order
  friend bool operator==(const LabelDef&, const LabelDef&) = default;
};

struct EdgeTypeDef {
  std::string name;
  std::string src_label;
  std::string dst_label;
  std::vector<PropertyDef> properties;  // declaration order
  friend bool operator==(const EdgeTypeDef&, const EdgeTypeDef&) = default;
};

// Both maps are ordered by the unsigned bytes of their keys; a key is the lookup name and is
// not compared with the entry's own `name`.
struct Schema {
  uint64_t version = 0;
  std::map<std::string, LabelDef, std::less<>> labels;
  std::map<std::string, EdgeTypeDef, std::less<>> edge_types;
  friend bool operator==(const Schema&, const Schema&) = default;
};

// Rejects names that collide with the node table's own columns: empty names, the "__" and
// "prop_" prefixes, and "lsn", "tombstone", "node_id" (exact, case-sensitive, in that order).
std::expected<void, CoreError> validate_property_name(std::string_view name);

}  // namespace velkor::core

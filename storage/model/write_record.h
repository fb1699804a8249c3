// Node and edge write records: the JSON value of one put, as the WAL, the memtable and the
// flush carry it. A record never holds its own key (that is the MemKey beside it).
//
// Written compact, every member present, in this order:
//   node  {"properties":<property-map text>,"schema_version":<u64>,"labels":[<u32>,...]}
//   edge  {"properties":<property-map text>,"schema_version":<u64>}
// Property values use the tagged form of tagged_value.h.
//
// Read from the object form (members in any order, unknown members skipped, a repeated known
// member refused, absent members defaulted) or the array form (values by position, a short array
// defaults the rest), whitespace allowed; every fault is StorageError::Json with the reader's
// position.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/property_value.h"
#include "platform/bytes/bytes.h"
#include "storage/errors.h"

namespace velkor::storage {

struct NodeWriteRecord {
  core::PropertyMap properties;
  uint64_t schema_version = 0;
  std::vector<uint32_t> labels;  // label ids in the namespace's LabelDict, in the writer's order

  // Refuses (StorageError::Json) properties the readers could not read back: non-finite float
  // vector elements, text that is not UTF-8, nesting beyond the readers' budget.
  std::expected<platform::Bytes, StorageError> to_json() const;
  static std::expected<NodeWriteRecord, StorageError> from_json(std::string_view bytes);
};

struct EdgeWriteRecord {
  core::PropertyMap properties;
  uint64_t schema_version = 0;

  std::expected<platform::Bytes, StorageError> to_json() const;
  static std::expected<EdgeWriteRecord, StorageError> from_json(std::string_view bytes);
};

// A record's properties as a caller wrote them itself, straight from its own values (the Python
// binding's bulk rows), so that no PropertyMap is built: `text` is exactly what
// property_json::write_map writes for the same map, and `unstorable` is the reason `to_json`
// would refuse the map (see `unstorable_property`), if any.
struct PropertiesText {
  std::string text = "{}";
  std::optional<std::string> unstorable;
};

// Appends `value`'s text as a record's properties hold it (for writers of PropertiesText).
void append_property_text(const core::PropertyValue& value, std::string& out);

// Why a record could not hold the property `name` = `value`, in the words `to_json` uses for the
// first such property of a map (by name order); none when it is storable.
std::optional<std::string> unstorable_property(std::string_view name, const core::PropertyValue& value);

// The record `to_json` writes for a node or an edge with these properties; `labels` ascending
// without repeats, as the writer session keeps them. Refused when `properties.unstorable` is set.
std::expected<platform::Bytes, StorageError> node_record_json(const PropertiesText& properties,
                                                              uint64_t schema_version,
                                                              std::span<const uint32_t> labels);
std::expected<platform::Bytes, StorageError> edge_record_json(const PropertiesText& properties,
                                                              uint64_t schema_version);

// The parts of a record in the exact form `to_json` writes, located without reading the
// properties: their object text as written, the schema version and, for a node, the label ids.
// None when the bytes are not in that form. The properties text is not checked, so only records
// this process encoded with `to_json` may be taken apart this way; others are read with
// `from_json`.
struct CompactRecordParts {
  std::string_view properties;  // "{...}", as property_json::write_map wrote it
  uint64_t schema_version = 0;
  std::vector<uint32_t> labels;  // a node's, as written; always empty for an edge
};
std::optional<CompactRecordParts> compact_node_parts(std::string_view bytes);
std::optional<CompactRecordParts> compact_edge_parts(std::string_view bytes);

}  // namespace velkor::storage

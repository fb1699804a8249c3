// The mapping between Arrow fields and Parquet schema elements.
//
// Every top-level field is either a primitive column (required or optional) or a list column
// (`List` or `FixedSizeList` of a primitive) stored in the three-level form
//   <repetition> group <name> (LIST) { repeated group list { <repetition> <type> element; } }
// The reader also accepts the legacy two-level form, whose repeated field is the element
// itself. Nested lists, structs and maps are not supported.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/columnar/data_type.h"
#include "platform/parquet/errors.h"
#include "platform/parquet/format.h"

namespace velkor::platform::parquet {

struct LeafColumn {
  std::string name;               // the leaf's own name
  std::vector<std::string> path;  // path_in_schema
  PhysicalType physical = PhysicalType::Boolean;
  int32_t type_length = 0;        // width of a fixed-length byte array
  int16_t max_def = 0;
  int16_t max_rep = 0;
  size_t field = 0;               // top-level field it belongs to
};

struct TopColumn {
  bool is_list = false;
  bool nullable = false;          // the field (for a list: the list itself)
  bool element_nullable = false;  // lists only
  size_t leaf = 0;
};

struct ParquetSchema {
  std::vector<SchemaElement> elements;
  std::vector<LeafColumn> leaves;
  std::vector<TopColumn> tops;  // one per Arrow field
  columnar::SchemaPtr arrow;
};

std::expected<ParquetSchema, ParquetError> schema_from_arrow(const columnar::SchemaPtr& schema);

// Reads the Parquet schema elements; `embedded` is the Arrow schema found in the footer's
// "ARROW:schema", used for the Arrow types when it fits the Parquet columns.
std::expected<ParquetSchema, ParquetError> schema_from_parquet(
    const std::vector<SchemaElement>& elements, const columnar::SchemaPtr& embedded);

}  // namespace velkor::platform::parquet

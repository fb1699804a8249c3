// RecordBatch construction: every column is checked against its field (type, batch length, no
// nulls in a non-nullable field) before a batch exists, so that code reading a batch column by
// column can rely on all three.
#include "platform/columnar/record_batch.h"

#include <fmt/format.h>

namespace velkor::platform::columnar {

std::expected<RecordBatch, ColumnarError> RecordBatch::make(SchemaPtr schema, int64_t num_rows,
                                                            std::vector<ArrayPtr> columns) {
  if (schema == nullptr) return std::unexpected(ColumnarError::invalid_argument("no schema"));
  if (columns.size() != schema->num_fields()) {
    return std::unexpected(ColumnarError::invalid_argument(fmt::format(
        "{} columns for a schema of {} fields", columns.size(), schema->num_fields())));
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema->field(i);
    if (columns[i] == nullptr || !(columns[i]->type() == f.type)) {
      return std::unexpected(ColumnarError::invalid_argument(fmt::format(
          "column {} is {}, field is {}", f.name,
          columns[i] ? columns[i]->type().to_string() : "missing", f.type.to_string())));
    }
    if (columns[i]->length() != num_rows) {
      return std::unexpected(ColumnarError::invalid_argument(fmt::format(
          "column {} has {} rows, batch has {}", f.name, columns[i]->length(), num_rows)));
    }
    if (!f.nullable && columns[i]->null_count() > 0) {
      return std::unexpected(ColumnarError::invalid_argument(
          fmt::format("column {} is not nullable but holds nulls", f.name)));
    }
  }
  return RecordBatch(std::move(schema), num_rows, std::move(columns));
}

ArrayPtr RecordBatch::column_by_name(std::string_view name) const {
  auto i = schema_->field_index(name);
  return i ? columns_[*i] : nullptr;
}

}  // namespace velkor::platform::columnar

// A record batch: a schema and one array per field, all of the same length.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/data_type.h"

namespace velkor::platform::columnar {

class RecordBatch {
 public:
  // Checks that there is one column per field, each of the field's type and of num_rows length,
  // and that non-nullable fields hold no null.
  static std::expected<RecordBatch, ColumnarError> make(SchemaPtr schema, int64_t num_rows,
                                                        std::vector<ArrayPtr> columns);

  const SchemaPtr& schema() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  size_t num_columns() const { return columns_.size(); }
  const ArrayPtr& column(size_t i) const { return columns_[i]; }
  const std::vector<ArrayPtr>& columns() const { return columns_; }
  // The column of the first field with this name, or null.
  ArrayPtr column_by_name(std::string_view name) const;

 private:
  RecordBatch(SchemaPtr schema, int64_t num_rows, std::vector<ArrayPtr> columns)
      : schema_(std::move(schema)), num_rows_(num_rows), columns_(std::move(columns)) {}
  SchemaPtr schema_;
  int64_t num_rows_;
  std::vector<ArrayPtr> columns_;
};

}  // namespace velkor::platform::columnar

// A deterministic table with every column type the writer supports, for round-trip and
// interop tests: rows of the node-table shape plus one typed column per Arrow type.
#pragma once

#include <cstdint>

#include "platform/columnar/record_batch.h"

namespace velkor::platform::parquet::testing {

columnar::SchemaPtr sample_schema();
// `rows` rows; nulls, empty lists and null lists recur on fixed row patterns.
columnar::RecordBatch sample_batch(int64_t rows, int64_t first_row = 0);

}  // namespace velkor::platform::parquet::testing

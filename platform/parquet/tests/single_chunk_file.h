// Files written by hand, for shapes our writer never produces (version 1 pages, two-level
// lists): one row group of one INT32 column whose pages the caller encoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes/bytes.h"
#include "platform/bytes/endian.h"
#include "platform/parquet/format.h"

namespace velkor::platform::parquet::testing {

// `file` holds "PAR1" and the column's pages; the footer (the schema `schema`, the chunk at
// `path` with `num_values` levels, `rows` rows) and the closing magic are appended.
inline Bytes finish_single_chunk_file(std::vector<uint8_t> file, std::vector<SchemaElement> schema,
                                      std::vector<std::string> path, int64_t num_values, int64_t rows) {
  FileMetaData md;
  md.version = 1;
  md.schema = std::move(schema);
  md.num_rows = rows;
  ColumnMetaData cm;
  cm.type = PhysicalType::Int32;
  cm.encodings = {Encoding::Plain, Encoding::Rle};
  cm.path_in_schema = std::move(path);
  cm.num_values = num_values;
  cm.total_compressed_size = static_cast<int64_t>(file.size()) - 4;
  cm.total_uncompressed_size = cm.total_compressed_size;
  cm.data_page_offset = 4;
  ColumnChunk cc;
  cc.file_offset = 4;
  cc.meta_data = cm;
  RowGroup rg;
  rg.columns = {cc};
  rg.num_rows = rows;
  md.row_groups = {rg};
  std::vector<uint8_t> footer;
  encode_file_metadata(md, footer);
  file.insert(file.end(), footer.begin(), footer.end());
  append_le<uint32_t>(file, static_cast<uint32_t>(footer.size()));
  for (char c : {'P', 'A', 'R', '1'}) file.push_back(static_cast<uint8_t>(c));
  return Bytes(std::move(file));
}

}  // namespace velkor::platform::parquet::testing

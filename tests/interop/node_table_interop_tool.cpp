// Writes and reads node tables for tests/test_node_table_interop.py, printing JSON.
//
//   node_table_interop_tool write FILE ROWS [NOTE]
//                                             a table in the flush's layout (six system columns);
//                                             prints the rows it holds. With NOTE, every live
//                                             node also holds a text "note" of about NOTE bytes,
//                                             so that the overflow texts pass the statistics'
//                                             bound and the column's minimum and maximum are cut
//   node_table_interop_tool read FILE         checks the file against that layout, decodes
//                                             every row with the node-table reader; prints them
//
// A row prints as [node_id hex, tombstone, lsn, [label ids], properties as tagged JSON text or
// null, schema_version]. Label names are "L<id>", so ids map back by their names.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/columnar/array.h"
#include "platform/json/writer.h"
#include "storage/codec/tagged_value.h"
#include "storage/model/write_record.h"
#include "storage/sst/nodes/reader.h"
#include "storage/sst/nodes/writer.h"

namespace {

using namespace velkor;
using namespace velkor::storage;

std::string hex(const core::NodeId& id) {
  std::string out;
  for (uint8_t b : id.bytes()) out += fmt::format("{:02x}", b);
  return out;
}

struct Row {
  core::NodeId id;
  bool tombstone;
  uint64_t lsn;
  std::vector<uint32_t> labels;
  std::optional<core::PropertyMap> properties;
  uint64_t schema_version;
};

void print(const std::vector<Row>& rows) {
  platform::json::Writer w;
  w.begin_array();
  for (const Row& r : rows) {
    w.begin_array();
    w.string(hex(r.id));
    w.boolean(r.tombstone);
    w.u64(r.lsn);
    w.begin_array();
    for (uint32_t l : r.labels) w.u64(l);
    w.end_array();
    if (r.properties && !r.properties->empty()) {
      std::string text;
      property_json::write_map(*r.properties, text);
      w.string(text);
    } else {
      w.null();
    }
    w.u64(r.schema_version);
    w.end_array();
  }
  w.end_array();
  std::puts(w.text().c_str());
}

int write(const char* file, int n, int note) {
  std::vector<NodeFlushRow> rows;
  std::vector<Row> shown;
  for (int i = 0; i < n; ++i) {
    std::array<uint8_t, 16> b{};
    b[0] = static_cast<uint8_t>(i * 7 / n);  // spread over the first byte, ascending
    b[14] = static_cast<uint8_t>(i >> 8);
    b[15] = static_cast<uint8_t>(i);
    core::NodeId id(b);
    uint64_t lsn = 1000 + static_cast<uint64_t>(i) * 3;
    if (i % 11 == 5) {
      rows.push_back({std::nullopt, id, lsn});
      shown.push_back({id, true, lsn, {}, std::nullopt, 0});
      continue;
    }
    core::PropertyMap props;
    if (i % 4 != 0) props.insert("name", fmt::format("n{}", i % 37));
    if (i % 3 == 0) props.insert("age", static_cast<int64_t>(i));
    if (i % 5 == 0) props.insert("when", core::Date{i});
    if (note > 0) {
      // Two-byte characters after an odd-length start: a cut by bytes would split one.
      std::string text = fmt::format("{:02}", i % 37);
      while (static_cast<int>(text.size()) < note) text += "\u00e9";
      props.insert("note", std::move(text));
    }
    std::vector<uint32_t> labels;
    if (i % 7 != 0) labels = {static_cast<uint32_t>(i % 3), 5};
    uint64_t version = static_cast<uint64_t>(i % 4);
    NodeWriteRecord record{props, version, labels};
    rows.push_back({*record.to_json(), id, lsn});
    shown.push_back({id, false, lsn, labels, props, version});
  }
  auto out = nodes::write_node_sst(core::LabelDef{}, rows);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().to_string().c_str());
    return 1;
  }
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out->parquet.data()),
                                               static_cast<std::streamsize>(out->parquet.size()));
  print(shown);
  return 0;
}

int read(const char* file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto table = nodes::check_node_schema(platform::Bytes(std::move(bytes)), core::LabelDef{});
  if (!table) {
    std::fprintf(stderr, "%s\n", table.error().to_string().c_str());
    return 1;
  }
  auto read = nodes::read_node_sst(*table, {}, std::nullopt);
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().to_string().c_str());
    return 1;
  }
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 16; ++i) names.push_back(fmt::format("L{:02}", i));
  std::vector<Row> rows;
  for (const auto& batch : read->batches) {
    auto ids = platform::columnar::FixedSizeBinaryArray::from(batch.column_by_name("node_id"));
    for (int64_t i = 0; i < batch.num_rows(); ++i) {
      core::NodeId id = core::NodeId::from_bytes(ids->value(i).data());
      auto m = nodes::decode_node_rows(std::span(&batch, 1), {}, id, names, "");
      if (!m) {
        std::fprintf(stderr, "%s\n", m.error().to_string().c_str());
        return 1;
      }
      Row r{id, m->kind == NodeRowMatch::Kind::Tombstone, m->lsn, {}, std::nullopt, 0};
      if (m->kind == NodeRowMatch::Kind::Live) {
        for (const std::string& l : m->view.labels) r.labels.push_back(static_cast<uint32_t>(std::stoi(l.substr(1))));
        r.properties = m->view.properties;
        r.schema_version = m->view.schema_version;
      }
      rows.push_back(std::move(r));
    }
  }
  print(rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "write" && (argc == 4 || argc == 5)) return write(argv[2], std::stoi(argv[3]), argc == 5 ? std::stoi(argv[4]) : 0);
  if (cmd == "read" && argc == 3) return read(argv[2]);
  std::fprintf(stderr, "usage: node_table_interop_tool write FILE ROWS [NOTE] | read FILE\n");
  return 2;
}

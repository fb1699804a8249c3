// Reads arbitrary bytes as a node table in the flush's layout: schema check, every row group,
// every row decoded; and the same with one declared property of each kind of column.
#include <cstddef>
#include <cstdint>

#include "platform/columnar/array.h"
#include "storage/sst/nodes/reader.h"

namespace {

using namespace velkor;
using namespace velkor::storage;

void read_all(const platform::Bytes& bytes, core::LabelDef label) {
  auto table = nodes::check_node_schema(bytes, std::move(label));
  if (!table) return;
  std::vector<PropertyPredicate> preds = {PropertyPredicate::is_null("s")};
  auto read = nodes::read_node_sst(*table, preds, std::nullopt);
  if (!read) return;
  const std::vector<std::string> names = {"A", "B"};
  for (const auto& batch : read->batches) {
    auto ids = platform::columnar::FixedSizeBinaryArray::from(batch.column_by_name("node_id"));
    if (!ids || ids->byte_width() != 16) continue;
    for (int64_t i = 0; i < batch.num_rows() && i < 64; ++i) {
      (void)nodes::decode_node_rows(std::span(&batch, 1), table->label.properties,
                                    core::NodeId::from_bytes(ids->value(i).data()), names, "F");
    }
  }
  if (bytes.size() >= 16) (void)nodes::read_node_columns(*table, core::NodeId::from_bytes(bytes.data()), names, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Bytes bytes = platform::Bytes::copy_of(std::span<const uint8_t>(data, size));
  read_all(bytes, core::LabelDef{});
  core::LabelDef declared{"L", {}};
  for (auto [name, kind] : {std::pair{"s", core::DataType::Kind::Utf8}, {"j", core::DataType::Kind::Json}}) {
    declared.properties.push_back(*core::PropertyDef::from_repr({name, {kind, 0}, true, false, false}));
  }
  read_all(bytes, declared);
  return 0;
}

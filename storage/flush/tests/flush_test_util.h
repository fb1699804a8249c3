// Helpers of the flush tests: a session on a store, staging, and a dump of everything a
// namespace holds (memtable and tables), read through the table readers.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "core/property_value.h"
#include "platform/objstore/memory_store.h"
#include "platform/objstore/testing/fault_store.h"
#include "storage/codec/tagged_value.h"
#include "storage/ingest/writer_session.h"
#include "storage/sst/edges/reader.h"
#include "storage/sst/nodes/reader.h"

namespace velkor::storage::flush_test {

using platform::objstore::FaultAction;
using platform::objstore::FaultInjectingStore;
using platform::objstore::FaultOp;
using platform::objstore::FaultRule;
using platform::objstore::InMemoryObjectStore;
using platform::objstore::ObjectStorePtr;

// Writes n big-endian into the last four of sixteen bytes and leaves the other twelve zero, so ids
// compared byte by byte sort as their numbers do. For example, nid(258) sets b[15] to 2 and b[14]
// to 1.
inline core::NodeId nid(uint32_t n) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 4; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return core::NodeId(b);
}

// The failure text is built only when the check fails, so s.error() is not called on a session
// that opened.
inline WriterSession open_ok(ObjectStorePtr store, std::shared_ptr<platform::runtime::WorkerPool> pool = nullptr) {
  auto s = WriterSession::open("", "acme", std::move(store), std::move(pool));
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return std::move(*s);
}

// One entity's newest version as the namespace holds it.
struct Version {
  // Decides which of two versions of a key stays in a dump; see keep_newer.
  uint64_t lsn = 0;
  bool live = false;
  core::PropertyMap properties;
  // Equality takes in the lsn, so two dumps with the same properties under different lsns are
  // unequal.
  friend bool operator==(const Version&, const Version&) = default;
};
// Keys "n:<id>" for nodes and "e:<type>:<src>:<dst>" for edges.
using Dump = std::map<std::string, Version>;

inline std::string node_key(const core::NodeId& id) { return "n:" + id.to_string(); }
inline std::string edge_key(std::string_view type, const core::NodeId& s, const core::NodeId& d) {
  return fmt::format("e:{}:{}:{}", type, s.to_string(), d.to_string());
}

// try_emplace gets a copy of v, so v is still whole for the move on the next line. The comparison
// is strict: with lsn 5 held, 7 replaces it, while another 5 leaves the first one in place.
inline void keep_newer(Dump& dump, std::string key, Version v) {
  auto [it, fresh] = dump.try_emplace(std::move(key), v);
  if (!fresh && it->second.lsn < v.lsn) it->second = std::move(v);
}

// Every version in the memtable and the manifest's tables, newest kept per key. Tables are
// read with the node-table and edge-table readers (forward edge tables only).
inline Dump dump(const WriterSession& s) {
  Dump out;
  for (const auto& [key, value] : s.memtable().entries()) {
    Version v{value.lsn, !value.is_tombstone(), {}};
    if (const auto* n = key.as_node()) {
      // A tombstone has no record to parse, so its properties stay empty.
      if (v.live) v.properties = NodeWriteRecord::from_json(value.value->view())->properties;
      keep_newer(out, node_key(n->id), std::move(v));
    } else if (const auto* e = key.as_edge()) {
      if (v.live) v.properties = EdgeWriteRecord::from_json(value.value->view())->properties;
      keep_newer(out, edge_key(e->edge_type, e->src, e->dst), std::move(v));
    }
  }
  for (const SstDescriptor& d : s.manifest().manifest.ssts) {
    // The manifest holds paths relative to the namespace; resolve turns one into the object key
    // the store knows.
    auto key = s.paths().resolve(d.path);
    EXPECT_TRUE(key);
    auto got = s.store()->get(*key);
    EXPECT_TRUE(got) << d.path;
    // A missing object has already failed the test, and skipping it lets the remaining tables
    // still be dumped.
    if (!got) continue;
    if (d.kind == SstKind::Nodes) {
      auto table = nodes::check_node_schema(got->bytes, core::LabelDef{});
      EXPECT_TRUE(table) << table.error().to_string();
      auto read = nodes::read_node_sst(*table, {}, std::nullopt);
      EXPECT_TRUE(read);
      for (const auto& batch : read->batches) {
        auto ids = platform::columnar::FixedSizeBinaryArray::from(batch.column_by_name("node_id"));
        for (int64_t i = 0; i < batch.num_rows(); ++i) {
          core::NodeId id = core::NodeId::from_bytes(ids->value(i).data());
          // The decode gets a single batch and the id, not the row number. Versions of one node in
          // different batches or tables are therefore decoded apart, and keep_newer chooses
          // between them.
          auto m = nodes::decode_node_rows(std::span(&batch, 1), {}, id, s.label_dict().names(), "");
          EXPECT_TRUE(m);
          keep_newer(out, node_key(id), {m->lsn, m->kind == NodeRowMatch::Kind::Live, m->view.properties});
        }
      }
    } else if (d.kind == SstKind::EdgesFwd) {
      auto reader = EdgeSstReader::open(got->bytes);
      EXPECT_TRUE(reader) << reader.error().to_string();
      auto rows = reader->decode_all();
      auto overflow = reader->read_property_stream("__overflow_json");
      EXPECT_TRUE(rows && overflow);
      std::vector<std::string> declared;
      // For an edge table the scope is the edge type. A type the schema does not know leaves the
      // declared list empty, so no declared streams are asked for by name.
      if (auto def = s.manifest().manifest.schema.edge_types.find(d.scope); def != s.manifest().manifest.schema.edge_types.end()) {
        for (const auto& p : def->second.properties) declared.push_back(p.name());
      }
      auto streams = reader->read_property_streams(declared);
      std::vector<property_json::DeclaredPropertyStream> ds;
      for (auto& [name, texts] : *streams) ds.push_back({name, texts});
      for (size_t i = 0; i < rows->size(); ++i) {
        const EdgeSstRow& r = (*rows)[i];
        // A table without the overflow stream, or a stream shorter than the rows, gives no
        // overflow text for the row, which is then decoded from the declared streams alone.
        std::optional<std::string> ov = *overflow && i < (*overflow)->size() ? (**overflow)[i] : std::nullopt;
        auto props = property_json::decode_row_properties(ov, ds, i);
        EXPECT_TRUE(props);
        // In a forward table the key is the source and the partner the destination. An inverse
        // table has them swapped and would add each edge under a reversed key, so that kind
        // matches neither branch.
        keep_newer(out, edge_key(d.scope, r.key, r.partner),
                   {r.lsn, !r.tombstone, r.tombstone ? core::PropertyMap{} : *props});
      }
    }
  }
  return out;
}

}  // namespace velkor::storage::flush_test

// An encoded edge table becomes a flush output: object key, bloom side-car and descriptor. The
// table id is a fresh UUID v7, so the name is new to the store and sorts by creation time; the
// edge type goes into the name as it is, and the flush checks the resulting key before any
// upload rather than this file escaping it, so that the stored name stays readable and the check
// sits in one place for every data-derived name.
#include "storage/flush/edge_table.h"

#include <fmt/format.h>

#include "platform/text/uuid.h"

namespace velkor::storage::flush {

FlushOutput write_edge_table(const NamespacePaths& paths, std::string_view edge_type, SstKind direction,
                             EdgeSstOutput output) {
  const platform::text::UuidBytes id = platform::text::uuid_v7();
  const std::string id_text = platform::text::uuid_text(id);
  const std::string_view kind = direction == SstKind::EdgesFwd ? "edges-fwd" : "edges-inv";
  const std::string name = fmt::format("{}-{}-{}.csr", id_text, kind, edge_type);

  FlushOutput out;
  out.object_key = paths.sst_file(0, name);
  auto bloom = write_bloom_sidecar(paths, id, kind, edge_type, output.bloom);

  SstDescriptor& d = out.descriptor;
  d.id = id;
  d.kind = direction;
  d.scope = std::string(edge_type);
  d.level = 0;
  d.path = NamespacePaths::sst_path(0, name);
  d.size_bytes = output.bytes.size();
  d.row_count = output.edge_count;
  d.created_at = platform::text::UtcTimestamp::now();
  d.min_key = output.min_key.bytes();
  d.max_key = output.max_key.bytes();
  d.min_lsn = output.min_lsn;
  d.max_lsn = output.max_lsn;
  d.schema_version_min = output.schema_version_min;
  d.schema_version_max = output.schema_version_max;
  d.property_stats = std::move(output.property_stats);
  d.kind_specific.value = KindSpecificStats::Edges{output.key_count, output.tombstone_count, output.degree_histogram};
  if (bloom) {
    d.bloom = bloom->descriptor;
    out.bloom_object_key = std::move(bloom->key);
    out.bloom_body = std::move(bloom->body);
  }
  out.body = std::move(output.bytes);
  return out;
}

}  // namespace velkor::storage::flush

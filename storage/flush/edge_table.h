// Publication of one edge table: a fresh table id, its object key, its bloom side-car and its
// descriptor. Writes nothing; the flush uploads and lists the result.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/flush/flush_output.h"
#include "storage/namespace/paths.h"
#include "storage/sst/edges/writer.h"

namespace velkor::storage::flush {

// File "<uuid>-edges-fwd-<edge type>.csr" (EdgesFwd) or "...-edges-inv-..." (EdgesInv)
// under sst/level0/; the edge type goes into the name unchanged, so the caller must check the
// resulting keys (see flush.h). Cannot fail.
FlushOutput write_edge_table(const NamespacePaths& paths, std::string_view edge_type, SstKind direction,
                             EdgeSstOutput output);

}  // namespace velkor::storage::flush

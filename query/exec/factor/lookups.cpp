// NodeById and NodeByPropertyValue over a chunk: for each selection entry, builds its row only to
// evaluate the id or value expression, looks the node up as the walker does (the walker's own
// lookup routines), and appends under the entry's block one block binding the alias to each node
// found, in the order read. An entry whose lookup finds nothing drops out. The input row is never
// copied; the rows and their order are the walker's.
#include "query/exec/factor/executor.h"
#include "query/exec/ops/lookup.h"

namespace velkor::query::factor {

namespace {

// Runs `find(row)` for each entry of `input` and selects one new block per node it gives.
template <class Find>
Result<FactorChunk> append_lookups(walker::Walker& w, const std::string& alias, FactorChunk input,
                                   Find&& find) {
  const Name name = make_name(alias);
  FactorChunk out;
  out.blocks = std::move(input.blocks);
  out.sel.reserve(input.sel.size());
  for (std::uint32_t leaf : input.sel) {
    if (auto d = w.check_deadline(); !d) return std::unexpected(std::move(d.error()));
    if (auto c = w.check_row_cap(out.sel.size()); !c) return std::unexpected(std::move(c.error()));
    auto nodes = find(row_at(out.blocks, leaf));
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    for (NodeValue& n : *nodes) {
      std::vector<FactorBinding> b;
      b.push_back({name, RuntimeValue(std::move(n))});
      auto block = push_block(out.blocks, std::move(b), leaf);
      if (!block) return std::unexpected(std::move(block.error()));
      if (auto s = select(out.sel, *block); !s) return std::unexpected(std::move(s.error()));
    }
  }
  if (auto c = w.check_row_cap(out.sel.size()); !c) return std::unexpected(std::move(c.error()));
  return out;
}

}  // namespace

Result<FactorChunk> node_by_id(walker::Walker& w, const op::NodeById& o, FactorChunk input) {
  return append_lookups(w, o.alias, std::move(input), [&](const Row& row) -> Result<std::vector<NodeValue>> {
    auto node = ops::lookup_by_id(w, o, row);
    if (!node) return std::unexpected(std::move(node.error()));
    std::vector<NodeValue> out;
    if (*node) out.push_back(std::move(**node));
    return out;
  });
}

Result<FactorChunk> node_by_property_value(walker::Walker& w, const op::NodeByPropertyValue& o,
                                           FactorChunk input) {
  return append_lookups(w, o.alias, std::move(input),
                        [&](const Row& row) { return ops::lookup_by_property(w, o, row); });
}

}  // namespace velkor::query::factor

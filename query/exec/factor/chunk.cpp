// FactorChunk's operations. Extending a chunk appends blocks under existing ones instead of
// copying rows, so an expansion costs only its new bindings; a cross product counts its rows with
// saturating arithmetic and checks them against the row cap before reserving, so a product that
// would describe too many rows fails instead of allocating them.
#include "query/exec/factor/chunk.h"

#include "query/exec/memory.h"

#include <fmt/format.h>

namespace velkor::query::factor {

namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

FactorChunk unit_chunk() {
  FactorChunk c;
  c.blocks.emplace_back();
  c.sel.push_back(0);
  return c;
}

FactorChunk empty_chunk() {
  FactorChunk c;
  c.blocks.emplace_back();
  return c;
}

Result<std::uint32_t> push_block(std::vector<FactorBlock>& blocks,
                                 std::vector<FactorBinding> bindings, std::uint32_t parent) {
  if (blocks.size() >= kMaxEntries) {
    return std::unexpected(ExecError::runtime(
        fmt::format("factorised result exceeds {} blocks", kMaxEntries)));
  }
  blocks.push_back(FactorBlock{std::move(bindings), parent});
  return static_cast<std::uint32_t>(blocks.size() - 1);
}

Result<void> select(std::vector<std::uint32_t>& sel, std::uint32_t block, std::uint64_t count) {
  if (count > kMaxEntries - sel.size()) {
    return std::unexpected(ExecError::runtime(
        fmt::format("factorised result exceeds {} rows", kMaxEntries)));
  }
  sel.insert(sel.end(), count, block);
  return {};
}

Row row_at(const std::vector<FactorBlock>& blocks, std::uint32_t b) {
  Row row;
  std::optional<std::uint32_t> cur = b;
  while (cur) {
    const FactorBlock& block = blocks[*cur];
    for (const FactorBinding& fb : block.bindings) {
      if (!row.contains(*fb.name)) row.bind(*fb.name, fb.value);
    }
    cur = block.parent;
  }
  return row;
}

const RuntimeValue* lookup(const std::vector<FactorBlock>& blocks, std::uint32_t b,
                           std::string_view name) {
  std::optional<std::uint32_t> cur = b;
  while (cur) {
    const FactorBlock& block = blocks[*cur];
    for (const FactorBinding& fb : block.bindings) {
      if (*fb.name == name) return &fb.value;
    }
    cur = block.parent;
  }
  return nullptr;
}

Rows to_rows(const FactorChunk& chunk) {
  Rows rows;
  rows.reserve(chunk.sel.size());
  for (std::uint32_t b : chunk.sel) rows.push_back(row_at(chunk.blocks, b));
  return rows;
}

Result<FactorChunk> from_rows(Rows rows) {
  FactorChunk c = empty_chunk();
  if (rows.size() >= kMaxEntries) {
    return std::unexpected(ExecError::runtime(
        fmt::format("factorised result exceeds {} rows", kMaxEntries)));
  }
  c.blocks.reserve(rows.size() + 1);
  c.sel.reserve(rows.size());
  // Rows from one operator mostly bind the same names: the blocks share one name object per
  // position instead of allocating a name for every binding.
  std::vector<Name> names;
  for (Row& row : rows) {
    std::vector<FactorBinding> bindings;
    bindings.reserve(row.size());
    std::size_t i = 0;
    for (const auto& [name, value] : row) {
      if (i == names.size()) {
        names.push_back(make_name(name));
      } else if (*names[i] != name) {
        names[i] = make_name(name);
      }
      bindings.push_back({names[i], value});
      ++i;
    }
    c.blocks.push_back(FactorBlock{std::move(bindings), 0});
    c.sel.push_back(static_cast<std::uint32_t>(c.blocks.size() - 1));
  }
  return c;
}

std::vector<FactorBlock> clone_blocks(const std::vector<FactorBlock>& blocks) { return blocks; }

Result<FactorChunk> cross_product(FactorChunk left, FactorChunk right, const ExecContext& ctx) {
  const std::uint64_t m = left.sel.size(), h = right.sel.size();
  if (m == 0 || h == 0) {
    left.sel.clear();
    return left;
  }
  const std::uint64_t total = saturating_mul(m, h);
  if (auto c = ctx.check_rows(total); !c) return std::unexpected(std::move(c.error()));
  if (total >= kMaxEntries || left.blocks.size() + total > kMaxEntries) {
    return std::unexpected(ExecError::runtime(
        fmt::format("factorised result exceeds {} rows", kMaxEntries)));
  }
  const Rows right_rows = to_rows(right);
  // Every output entry is a block holding about one right row.
  MemoryCharge product(ctx);
  if (auto b = product.add(saturating_mul(total, sizeof(FactorBlock) + approx_bytes(right_rows[0]))); !b) {
    return std::unexpected(std::move(b.error()));
  }
  FactorChunk out;
  out.blocks = std::move(left.blocks);
  out.sel.reserve(total);
  for (std::uint32_t l : left.sel) {
    for (const Row& r : right_rows) {
      std::vector<FactorBinding> kept;
      for (const auto& [name, value] : r) {
        if (!lookup(out.blocks, l, name)) kept.push_back({make_name(name), value});
      }
      out.blocks.push_back(FactorBlock{std::move(kept), l});
      out.sel.push_back(static_cast<std::uint32_t>(out.blocks.size() - 1));
    }
  }
  return out;
}

}  // namespace velkor::query::factor

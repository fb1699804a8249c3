// FactorChunk: a list of rows kept as a tree of binding blocks plus a selection.
//
// Block 0 is the root (no bindings, no parent); every other block has a parent with a smaller
// index. The row of a selection entry is the union of the bindings on the path from its block to
// the root, the binding nearest the block winning on a repeated name. An operator that extends
// rows appends small blocks under the rows' blocks; one that drops rows rewrites the selection; a
// row that occurs several times is one block selected several times.
//
// Block indexes and selection entries are 32-bit: an operation that would create a block past
// that width, or a selection longer than it, fails with a runtime error instead of wrapping.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/context.h"
#include "query/exec/errors.h"
#include "query/exec/row.h"
#include "query/exec/value.h"

namespace velkor::query::factor {

template <class T>
using Result = std::expected<T, ExecError>;

using Name = std::shared_ptr<const std::string>;

inline Name make_name(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

struct FactorBinding {
  Name name;
  RuntimeValue value;
};

struct FactorBlock {
  std::vector<FactorBinding> bindings;
  std::optional<std::uint32_t> parent;
};

struct FactorChunk {
  std::vector<FactorBlock> blocks;
  std::vector<std::uint32_t> sel;
};

// The largest block count and selection length a chunk may reach.
inline constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 32;

// One root block selected once: exactly one row without bindings.
FactorChunk unit_chunk();
// The root block alone, nothing selected.
FactorChunk empty_chunk();

// Appends a block under `parent` and gives its index; fails past the 32-bit block width.
Result<std::uint32_t> push_block(std::vector<FactorBlock>& blocks,
                                 std::vector<FactorBinding> bindings, std::uint32_t parent = 0);
// Appends `count` selection entries naming `block`; fails past the 32-bit selection width.
Result<void> select(std::vector<std::uint32_t>& sel, std::uint32_t block, std::uint64_t count = 1);

// The row of block `b`.
Row row_at(const std::vector<FactorBlock>& blocks, std::uint32_t b);
// The value nearest to block `b` bound under `name`, or null.
const RuntimeValue* lookup(const std::vector<FactorBlock>& blocks, std::uint32_t b,
                           std::string_view name);
// One row per selection entry, in selection order.
Rows to_rows(const FactorChunk& chunk);
// A root block, then one block per row (its bindings in name order), selected in row order.
Result<FactorChunk> from_rows(Rows rows);
// An independent copy: values copied, names shared.
std::vector<FactorBlock> clone_blocks(const std::vector<FactorBlock>& blocks);
// Every left entry paired with every right entry, left-major; the left binding wins on a shared
// name. Fails with the row-cap error, before building, when the product exceeds the cap.
Result<FactorChunk> cross_product(FactorChunk left, FactorChunk right, const ExecContext& ctx);

}  // namespace velkor::query::factor

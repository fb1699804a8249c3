// Leapfrog intersection: the ids present in every one of k sorted, duplicate-free id lists, in
// ascending order, found in one simultaneous pass.
//
// `LeapfrogIter` is a cursor over one list (a view; the list is never copied) that can jump to
// the first key not below a target by galloping (probes 1, 2, 4, 8, ... positions ahead of the
// start), then a binary search between the last two probes. `LeapfrogJoin` drives k cursors
// round-robin: each seeks to the largest current key until all stand on the same key.
//
// Keys are `NodeId`s ordered as unsigned big-endian bytes, compared as two 64-bit words
// (`NodeId::halves`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/node_id.h"

namespace velkor::query::leapfrog {

// Three-way comparison of two ids as unsigned big-endian 128-bit numbers.
int compare_keys(const core::NodeId& a, const core::NodeId& b);

class LeapfrogIter {
 public:
  LeapfrogIter() = default;  // over no keys
  explicit LeapfrogIter(std::span<const core::NodeId> keys) : keys_(keys) {}

  bool at_end() const { return pos_ >= keys_.size(); }
  std::optional<core::NodeId> key() const {
    if (at_end()) return std::nullopt;
    return keys_[pos_];
  }
  const core::NodeId& current() const { return keys_[pos_]; }  // only when not at the end
  std::size_t position() const { return pos_; }
  void next() {
    if (!at_end()) ++pos_;
  }
  // Moves forward to the first key not below `target` (or to the end); never backwards.
  void seek(const core::NodeId& target);

 private:
  std::span<const core::NodeId> keys_;
  std::size_t pos_ = 0;
};

class LeapfrogJoin {
 public:
  // Positions the join on the first common key, or at its end. No lists: at its end at once.
  // Up to kInline lists need no allocation. The join points into itself: it cannot be copied
  // or moved.
  explicit LeapfrogJoin(std::span<const std::span<const core::NodeId>> lists);
  LeapfrogJoin(const LeapfrogJoin&) = delete;
  LeapfrogJoin& operator=(const LeapfrogJoin&) = delete;

  bool at_end() const { return at_end_; }
  // The current common key; only while not at the end.
  const core::NodeId& key() const { return key_; }
  void next();

 private:
  void search();

  static constexpr std::size_t kInline = 8;
  std::array<LeapfrogIter, kInline> inline_;
  std::vector<LeapfrogIter> spilled_;  // only past kInline lists
  std::span<LeapfrogIter> iters_;
  std::size_t p_ = 0;
  bool at_end_ = false;
  core::NodeId key_;
};

// Every key present in all of `lists`, ascending.
std::vector<core::NodeId> intersect(std::span<const std::span<const core::NodeId>> lists);
// The same keys written over `out` (cleared first), so a caller that intersects often reuses one
// buffer.
void intersect(std::span<const std::span<const core::NodeId>> lists, std::vector<core::NodeId>& out);

}  // namespace velkor::query::leapfrog

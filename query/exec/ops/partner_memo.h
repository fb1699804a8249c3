// A table of the partners a walk has met, shared by the expansions that remember them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/node_id.h"

namespace velkor::query::ops {

// Partners already settled, by id: an open-addressing table over the ids' two halves, since a
// walk asks it once per edge (no allocation per id, no rehash of nodes). `at` is kUnknown for an
// id met for the first time, kRejected for one the walk does not reach (absent, or without the
// target's labels), else the index of what the caller keeps for it.
class PartnerMemo {
 public:
  static constexpr std::int32_t kUnknown = -2;
  static constexpr std::int32_t kRejected = -1;

  // Room for `n` entries in all without growing.
  void reserve(std::size_t n) {
    std::size_t slots = std::max<std::size_t>(1024, slots_.size());
    while ((n + 1) * 2 > slots) slots *= 2;
    if (slots != slots_.size()) rehash(slots);
  }

  // What is known of `id`; kUnknown when it was never met.
  std::int32_t find(const core::NodeId& id) const {
    if (slots_.empty()) return kUnknown;
    const auto key = id.halves();
    for (std::size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.at == kEmpty) return kUnknown;
      if (s.key == key) return s.at;
    }
  }

  // The entry of `id`, kUnknown when it is new; the reference is valid until the next `at` or
  // `reserve`.
  std::int32_t& at(const core::NodeId& id) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const auto key = id.halves();
    for (std::size_t i = slot_of(key);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.at == kEmpty) {
        ++size_;
        s.key = key;
        s.at = kUnknown;
        return s.at;
      }
      if (s.key == key) return s.at;
    }
  }

  std::size_t size() const { return size_; }
  // What the table holds, for the memory budget.
  std::uint64_t bytes() const { return slots_.size() * sizeof(Slot); }

 private:
  static constexpr std::int32_t kEmpty = -3;
  struct Slot {
    std::pair<std::uint64_t, std::uint64_t> key;
    std::int32_t at = kEmpty;
  };
  std::size_t slot_of(const std::pair<std::uint64_t, std::uint64_t>& key) const {
    const std::uint64_t h = (key.first ^ (key.second * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h >> 20) & (slots_.size() - 1);
  }
  void grow() { rehash(std::max<std::size_t>(1024, slots_.size() * 2)); }
  // Moves every entry into a table of `slots` slots (a power of two).
  void rehash(std::size_t slots) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(slots, Slot{});
    for (const Slot& s : old) {
      if (s.at == kEmpty) continue;
      std::size_t i = slot_of(s.key);
      while (slots_[i].at != kEmpty) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace velkor::query::ops

// Merge rules of the snapshot reads.
//
// Every read that meets several versions of one key (memtable, overlay of staged writes, tables)
// collects them in an ordered merge map and inserts only through the keep-newer operations
// below: a candidate replaces the kept entry only with a strictly greater LSN, so on equal LSNs
// the source offered first stays. Readers offer the memtable first, then the overlay, then the
// tables. A tombstone (an entry without a view) is an entry like any other: it hides older
// versions and is dropped when the reader builds its output.
//
// Maps are ordered by ids as 16 big-endian bytes (`NodeId`'s own order), pairs by (src, dst).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/model/views.h"

namespace velkor::storage {

// Lookup direction of an edge read: the node is the source (outgoing, forward tables) or the
// destination (incoming, inverse tables). Stored as the edge table kind minus one.
enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1 };

// A version in a merge map: its LSN and its view, none for a tombstone (or a version hidden for
// another reason the reader names).
template <typename View>
struct Versioned {
  uint64_t lsn = 0;
  std::optional<View> view;
};

using NodeMergeMap = std::map<core::NodeId, Versioned<NodeView>>;
using EdgeMergeMap = std::map<core::NodeId, Versioned<EdgeView>>;  // by partner
using EdgeRowMergeMap = std::map<std::pair<core::NodeId, core::NodeId>, Versioned<EdgeView>>;
using PairMergeMap = std::map<std::pair<core::NodeId, core::NodeId>, std::pair<uint64_t, bool>>;  // (lsn, live)

namespace read {

void keep_newer_node(NodeMergeMap& map, const core::NodeId& id, uint64_t lsn, std::optional<NodeView> view);
void keep_newer_edge(EdgeMergeMap& map, const core::NodeId& partner, uint64_t lsn, std::optional<EdgeView> view);
void keep_newer_edge_row(EdgeRowMergeMap& map, const core::NodeId& src, const core::NodeId& dst, uint64_t lsn,
                         std::optional<EdgeView> view);
void keep_newer_pair(PairMergeMap& map, const core::NodeId& src, const core::NodeId& dst, uint64_t lsn, bool live);

// The versions offered for the partners of one node, merged by the keep-newer rule without a
// tree: offers are collected in offer order and, when they did not arrive sorted, stably sorted
// by partner, so for each partner the first offer with the highest LSN wins. The edge reads of
// one node use it (their sources each offer few, already ordered partners).
template <typename Payload>
class PartnerOffers {
 public:
  struct Offer {
    core::NodeId partner;
    uint64_t lsn = 0;
    Payload payload;
  };

  void reserve(size_t n) { offers_.reserve(offers_.size() + n); }
  size_t size() const { return offers_.size(); }
  void offer(const core::NodeId& partner, uint64_t lsn, Payload payload) {
    if (!offers_.empty() && !(offers_.back().partner < partner)) sorted_ = false;
    offers_.push_back(Offer{partner, lsn, std::move(payload)});
  }

  // Calls `f(Offer&)` with each partner's winning offer, ascending by partner.
  template <typename F>
  void for_each_winner(F&& f) {
    if (!sorted_) {
      std::stable_sort(offers_.begin(), offers_.end(),
                       [](const Offer& a, const Offer& b) { return a.partner < b.partner; });
    }
    for (size_t i = 0; i < offers_.size();) {
      size_t best = i, j = i + 1;
      for (; j < offers_.size() && offers_[j].partner == offers_[i].partner; ++j) {
        if (offers_[j].lsn > offers_[best].lsn) best = j;
      }
      f(offers_[best]);
      i = j;
    }
  }

 private:
  std::vector<Offer> offers_;
  bool sorted_ = true;  // strictly ascending so far
};

// True when `label` is in `dict` and its id is among `label_ids`.
bool has_label(std::span<const uint32_t> label_ids, std::string_view label, const core::LabelDict& dict);

// The names of `label_ids` in `dict`, ids beyond the dictionary dropped, in NodeView order.
std::set<std::string> labels_from_ids(std::span<const uint32_t> label_ids, const core::LabelDict& dict);

}  // namespace read

}  // namespace velkor::storage

// Node reads by property value: the single-node lookup (side-car index cache, unique-index
// side-cars, label scan), the many-node lookup (equality-index side-cars, label scan) and the
// unique-constraint probe.
//
// Side-cars and cached indices only propose candidates: they may be stale (a node changed or
// deleted since the flush) or hold nodes of other labels. Every candidate is therefore settled by
// a lookup of its newest version, and kept only when that version still carries the label and
// holds the value.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/profile.h"
#include "storage/model/write_record.h"
#include "storage/sst/index_sidecars.h"
#include "storage/read/node_tables.h"
#include "storage/read/snapshot.h"

namespace velkor::storage {

namespace {

using core::profile::Label;
using core::profile::ProfileSpan;

// A side-car that does not decode: "<kind> compact decode: <decoder's text>".
StorageError sidecar_error(std::string_view kind, const StorageError& e) {
  return read_errors::sidecar_decode(kind, e);
}

// False when the property is missing or holds something other than a string, so text "5" never
// matches a stored number 5.
bool holds_text(const core::PropertyMap& properties, std::string_view property, std::string_view value) {
  const core::PropertyValue* v = properties.find(property);
  const std::string* s = v ? v->get_if<std::string>() : nullptr;
  return s != nullptr && *s == value;
}

// Stored-value equality: same kind and equal content; F64 by numeric equality (NaN never
// equal, 0.0 equal to -0.0), lists and maps element by element.
bool stored_equal(const core::PropertyValue& a, const core::PropertyValue& b) {
  // Past this check both sides have the same kind, which is what lets each branch below
  // dereference `b.get_if` without testing it for null.
  if (a.kind() != b.kind()) return false;
  if (const double* x = a.get_if<double>()) return *x == *b.get_if<double>();
  if (const auto* xs = a.get_if<std::vector<float>>()) {
    const auto& ys = *b.get_if<std::vector<float>>();
    if (xs->size() != ys.size()) return false;
    // Floats are compared one by one with ==, as for a single F64: a list holding a NaN is not
    // equal even to itself, so [1.0, NaN] never matches.
    for (size_t i = 0; i < xs->size(); ++i) {
      if (!((*xs)[i] == ys[i])) return false;
    }
    return true;
  }
  if (const auto* xs = a.get_if<std::vector<core::PropertyValue>>()) {
    const auto& ys = *b.get_if<std::vector<core::PropertyValue>>();
    if (xs->size() != ys.size()) return false;
    for (size_t i = 0; i < xs->size(); ++i) {
      if (!stored_equal((*xs)[i], ys[i])) return false;
    }
    return true;
  }
  if (const auto* xm = a.get_if<core::PropertyMap>()) {
    const auto& ym = *b.get_if<core::PropertyMap>();
    if (xm->size() != ym.size()) return false;
    // The sizes are already known to be equal, so testing `x` alone keeps `y` in range. Entries
    // are paired by position: two maps match only when both iterate their names in the same order.
    for (auto x = xm->begin(), y = ym.begin(); x != xm->end(); ++x, ++y) {
      if (x->first != y->first || !stored_equal(x->second, y->second)) return false;
    }
    return true;
  }
  // Kinds without a branch above hold neither floats nor nested values at this level, and are
  // settled by the value type's own equality.
  return a == b;
}

}  // namespace

// Narrows `memory_candidates` to exact text. Its result is the starting set for both side-car
// paths, because a side-car knows nothing of values written after its table was flushed.
std::expected<std::set<core::NodeId>, StorageError> Snapshot::memory_text_candidates(std::string_view label,
                                                                                     std::string_view property,
                                                                                     std::string_view value) const {
  return memory_candidates(label, property, [&](const core::PropertyValue& v) {
    const std::string* s = v.get_if<std::string>();
    return s != nullptr && *s == value;
  });
}

// Proposes ids from the memtable and, when there is one, the overlay, by decoding each live record
// and testing label and property. An id goes in if either source holds a matching version,
// whichever is newer, so callers must settle each one with `lookup_node`. The set drops duplicates
// and fixes ascending id order.
std::expected<std::set<core::NodeId>, StorageError> Snapshot::memory_candidates(
    std::string_view label, std::string_view property,
    const std::function<bool(const core::PropertyValue&)>& holds) const {
  std::set<core::NodeId> out;
  std::optional<StorageError> failed;
  auto visit = [&](const core::NodeId& id, const MemValue& v) {
    // The walk is not broken off from here, so after the first failure the remaining visits return
    // at once and the first error is the one reported. A tombstone has no record to test; that the
    // node is deleted comes out when the candidate is looked up.
    if (failed || v.is_tombstone()) return;
    auto record = NodeWriteRecord::from_json(v.value->view());
    if (!record) {
      failed = record.error();
      return;
    }
    if (!read::has_label(record->labels, label, manifest_->label_dict)) return;
    if (const core::PropertyValue* p = record->properties.find(property); p && holds(*p)) out.insert(id);
  };
  read::for_each_node(*memtable_, visit);
  if (!failed && overlay_) read::for_each_node(*overlay_, visit);
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

// Gathers candidates from memory and from the unique side-car of each node table, then keeps those
// whose newest version still holds the text. For example, a node flushed with "a" and since
// rewritten to "b" is proposed for "a" by its side-car, but the lookup returns "b" and it is
// dropped. Callers must first check that every node table lists a side-car for the property: a
// table without one is passed over here silently, and its nodes would be missed.
std::expected<std::vector<NodeView>, StorageError> Snapshot::holders_via_unique_sidecars(std::string_view label,
                                                                                         std::string_view property,
                                                                                         std::string_view value) const {
  auto span = ProfileSpan::open(Label::SnapshotLookupNodeByPropertySidecar);
  auto candidates = memory_text_candidates(label, property, value);
  if (!candidates) return std::unexpected(candidates.error());
  for (size_t pos : index_->node_tables()) {
    for (const auto& d : manifest_->ssts[pos].unique_property_indices) {
      if (d.property != property) continue;
      auto key = object_key(d.path);
      if (!key) return std::unexpected(key.error());
      auto bytes = fetch_cached_bytes(*key, d.size_bytes);
      if (!bytes) return std::unexpected(bytes.error());
      auto index = sidecars::decode_unique_index(d.path, bytes->span());
      if (!index) return std::unexpected(sidecar_error("unique-index", index.error()));
      if (auto it = index->find(std::string(value)); it != index->end()) candidates->insert(it->second);
      // One side-car per table answers for the property; further descriptors of the same name are
      // not read.
      break;
    }
  }
  std::vector<NodeView> out;
  // The set is walked in ascending id order, so the holders come out in that order;
  // `lookup_node_by_property` takes the last and `property_holders` the first that is not
  // excluded.
  for (const core::NodeId& id : *candidates) {
    auto node = lookup_node(label, id);
    if (!node) return std::unexpected(node.error());
    if (*node && holds_text((*node)->properties, property, value)) out.push_back(std::move(**node));
  }
  return out;
}

namespace {

// True when there is a node table and every one lists a side-car for `property` in `member`.
template <typename Member>
bool every_node_table_lists(const Manifest& m, const SstIndex& index, std::string_view property, Member member) {
  auto tables = index.node_tables();
  // Without node tables there is no side-car to read, and the callers fall through to the label
  // scan.
  if (tables.empty()) return false;
  for (size_t pos : tables) {
    bool found = false;
    for (const auto& d : m.ssts[pos].*member) found = found || d.property == property;
    // One table without the side-car rules the path out for all of them: with three tables of
    // which two list it, the nodes of the third could be found only by a scan.
    if (!found) return false;
  }
  return true;
}

}  // namespace

// Tries three ways in order of cost: the cached value index, the unique side-cars, then a scan of
// the label that also fills the cached index for later calls.
std::expected<std::optional<NodeView>, StorageError> Snapshot::lookup_node_by_property(std::string_view label,
                                                                                       std::string_view property,
                                                                                       std::string_view value) const {
  auto span = ProfileSpan::open(Label::SnapshotLookupNodeByProperty);
  if (sidecar_indexes_) {
    if (auto index = sidecar_indexes_->get(label, property)) {
      auto it = index->find(std::string(value));
      // A value missing from the index is a final answer and reads nothing more: the index is
      // built below from a scan of the whole label, not from the one value asked for.
      if (it == index->end()) return std::nullopt;
      return lookup_node(label, it->second);
    }
  }
  if (every_node_table_lists(*manifest_, *index_, property, &SstDescriptor::unique_property_indices)) {
    auto holders = holders_via_unique_sidecars(label, property, value);
    if (!holders) return std::unexpected(holders.error());
    if (holders->empty()) return std::nullopt;
    // If several nodes hold the value, the one with the greatest id is returned.
    return std::move(holders->back());
  }
  // Only the property is read for the index; the answer is then read whole.
  auto nodes = scan_label(label, {}, std::vector<std::string>{std::string(property)});
  if (!nodes) return std::unexpected(nodes.error());
  auto index = std::make_shared<ValueIndex>();
  std::optional<core::NodeId> found;
  for (const auto& node : *nodes) {
    const core::PropertyValue* v = node.properties.find(property);
    const std::string* text = v ? v->get_if<std::string>() : nullptr;
    // Nodes without the property, or with a value that is not text, are left out of the index.
    if (text == nullptr) continue;
    // When nodes share a text the last one scanned wins, here and in `found` alike, so this call
    // and later ones through the index name the same node.
    index->insert_or_assign(*text, node.id);
    if (*text == value) found = node.id;
  }
  // Kept even when the value was not found, so that the next miss on this label and property costs
  // a map search instead of a scan.
  if (sidecar_indexes_) sidecar_indexes_->insert(std::string(label), std::string(property), std::move(index));
  if (!found) return std::nullopt;
  return lookup_node(label, *found);
}

// Returns every holder of the text. Equality side-cars map a text to many ids, so the path through
// them differs from the unique one only in adding a list of ids per table. It yields ascending
// ids; the scan path keeps the scan's order.
std::expected<std::vector<NodeView>, StorageError> Snapshot::lookup_nodes_by_property(std::string_view label,
                                                                                      std::string_view property,
                                                                                      std::string_view value) const {
  auto span = ProfileSpan::open(Label::SnapshotLookupNodesByProperty);
  std::vector<NodeView> out;
  if (every_node_table_lists(*manifest_, *index_, property, &SstDescriptor::equality_property_indices)) {
    auto side = ProfileSpan::open(Label::SnapshotLookupNodesByPropertySidecar);
    auto candidates = memory_text_candidates(label, property, value);
    if (!candidates) return std::unexpected(candidates.error());
    for (size_t pos : index_->node_tables()) {
      for (const auto& d : manifest_->ssts[pos].equality_property_indices) {
        if (d.property != property) continue;
        auto key = object_key(d.path);
        if (!key) return std::unexpected(key.error());
        auto bytes = fetch_cached_bytes(*key, d.size_bytes);
        if (!bytes) return std::unexpected(bytes.error());
        auto index = sidecars::decode_equality_index(d.path, bytes->span());
        if (!index) return std::unexpected(sidecar_error("equality-index", index.error()));
        if (auto it = index->find(std::string(value)); it != index->end()) candidates->insert(it->second.begin(), it->second.end());
        break;
      }
    }
    // A candidate may come from several tables and from memory; the set has merged these, so each
    // node is looked up and returned once.
    for (const core::NodeId& id : *candidates) {
      auto node = lookup_node(label, id);
      if (!node) return std::unexpected(node.error());
      if (*node && holds_text((*node)->properties, property, value)) out.push_back(std::move(**node));
    }
    return out;
  }
  // Here the scanned nodes are themselves the answer, so no property list is passed to narrow
  // them, and the predicate keeps down what the scan yields. The text is still compared on each
  // node before it is returned.
  const std::vector<PropertyPredicate> equal{PropertyPredicate::eq(std::string(property), StatScalar::utf8(std::string(value)))};
  auto nodes = scan_label(label, equal);
  if (!nodes) return std::unexpected(nodes.error());
  for (auto& node : *nodes) {
    if (holds_text(node.properties, property, value)) out.push_back(std::move(node));
  }
  return out;
}

// Gives the id of a node of the label that holds the value, passing over `exclude`, or none when
// there is no other holder. Only ids leave this method, so the scan reads just the one property.
std::expected<std::optional<core::NodeId>, StorageError> Snapshot::property_holders(
    std::string_view label, std::string_view property, const core::PropertyValue& value,
    const std::optional<core::NodeId>& exclude) const {
  std::vector<NodeView> holders;
  const std::string* text = value.get_if<std::string>();
  // The side-cars are keyed by text, so a value of any other kind goes to the scan, where
  // `stored_equal` compares kind and content.
  if (text != nullptr &&
      every_node_table_lists(manifest(), sst_index(), property, &SstDescriptor::unique_property_indices)) {
    auto found = holders_via_unique_sidecars(label, property, *text);
    if (!found) return std::unexpected(found.error());
    holders = std::move(*found);
  } else {
    auto nodes = scan_label(label, {}, std::vector<std::string>{std::string(property)});
    if (!nodes) return std::unexpected(nodes.error());
    for (auto& node : *nodes) {
      const core::PropertyValue* v = node.properties.find(property);
      if (v != nullptr && stored_equal(*v, value)) holders.push_back(std::move(node));
    }
  }
  // All holders are collected before this choice, since the excluded node may be among them: with
  // holders 3 and 7 and 3 excluded, the answer is 7.
  for (const auto& node : holders) {
    if (!exclude || node.id != *exclude) return node.id;
  }
  return std::nullopt;
}

// Finds nodes whose value has one of the given numeric keys. Each node table proposes ids either
// by a walk of its rows or through its label column; memory adds its own, and all are settled
// together at the end. With no keys nothing can match and the result is empty.
std::expected<std::vector<NodeView>, StorageError> Snapshot::nodes_by_numeric_property(std::string_view label,
                                                                                       std::string_view property,
                                                                                       std::span<const double> keys) const {
  auto span = ProfileSpan::open(core::profile::Label::SnapshotNodesByNumericProperty);
  // Used twice, to pick candidates in memory and to check the settled versions, so both apply the
  // same test. A NaN key matches nothing, as == is false for it.
  auto holds = [&](const core::PropertyValue& v) {
    auto k = NodeLabelColumn::numeric_key(v);
    return k && std::find(keys.begin(), keys.end(), *k) != keys.end();
  };
  auto candidates = memory_candidates(label, property, holds);
  if (!candidates) return std::unexpected(candidates.error());
  const std::string name(property);
  for (size_t pos : index_->node_tables()) {
    if (auto ok = check_deadline(); !ok) return std::unexpected(ok.error());
    auto walked = read::numeric_candidates_unbuilt(*this, manifest_->ssts[pos], label, property, keys);
    if (!walked) return std::unexpected(walked.error());
    // An engaged result is complete for this table even when it lists no ids, so the column is
    // skipped. A disengaged one means the column is the way to answer.
    if (*walked) {
      candidates->insert((*walked)->begin(), (*walked)->end());
      // The table's column of the property is listed meanwhile, for the lookups after this one.
      list_label_in_background(pos, std::string(label), {name});
      continue;
    }
    auto table = read::LabelTable::open(*this, manifest_->ssts[pos], label);
    if (!table) return std::unexpected(table.error());
    if (table->rows().empty()) continue;
    auto column = table->column(name);
    if (!column) return std::unexpected(column.error());
    for (double key : keys) {
      // Positions index the label rows, with which the column is aligned, and so lead straight to
      // the id.
      for (uint32_t row : (*column)->numeric_positions(key)) candidates->insert(table->rows()[row].id);
    }
  }
  std::vector<NodeView> out;
  for (const core::NodeId& id : *candidates) {
    auto node = lookup_node(label, id);
    if (!node) return std::unexpected(node.error());
    if (!*node) continue;
    const core::PropertyValue* v = (*node)->properties.find(property);
    // The table's row may be older than the node's newest version, so the value is tested again on
    // what the lookup returned.
    if (v && holds(*v)) out.push_back(std::move(**node));
  }
  return out;
}

}  // namespace velkor::storage

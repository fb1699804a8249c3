// The walker's reads over a snapshot. Each request is routed to the cheapest storage read that
// answers it exactly (the topology read when no edge property is needed, the index-backed lookup
// for text values); a lookup storage cannot answer with the language's comparison rules falls
// back to a scan compared by those rules, so the choice of read never changes an answer.
#include "query/exec/snapshot_reader.h"

#include <algorithm>
#include <map>
#include <set>

#include "query/exec/expr/evaluate.h"
#include "query/exec/pipeline.h"

namespace velkor::query {

// Converts a whole node. The view comes by value so that its contents can be consumed: callers
// that own a view move it in, and those that must keep theirs pass a copy. `part` keeps its
// default here, unlike in the projected overload below.
NodeValue node_value(storage::NodeView v) {
  NodeValue n;
  n.id = v.id;
  n.labels = LabelSet(std::make_move_iterator(v.labels.begin()), std::make_move_iterator(v.labels.end()));
  for (const auto& [name, value] : v.properties) {
    n.properties.emplace(name, RuntimeValue::from_property(value));
  }
  return n;
}

// Keeps only the properties named in `projected`. No list and an empty list differ: without one
// the node comes back whole, with an empty one it has its id and labels and no properties. A
// wanted name the node lacks gets no entry at all, so for {age, name} on a node holding only
// `name` the result has one property.
NodeValue node_value(const storage::NodeView& v, const std::optional<std::vector<std::string>>& projected) {
  // The view is const and may be shared with other readers, so a copy is handed to the overload
  // that consumes its argument.
  if (!projected) return node_value(storage::NodeView(v));
  NodeValue n;
  n.id = v.id;
  n.labels = LabelSet(v.labels.begin(), v.labels.end());
  for (const std::string& name : *projected) {
    if (const core::PropertyValue* p = v.properties.find(name)) {
      n.properties.emplace(name, RuntimeValue::from_property(*p));
    }
  }
  // Derived from the names asked for, not from those found, so a wanted property that the node
  // lacks is still covered by the mark.
  n.part = node_part(*projected);
  return n;
}

RelValue rel_value(storage::EdgeView e) {
  RelValue r;
  r.edge_type = std::move(e.edge_type);
  r.src = e.src;
  r.dst = e.dst;
  for (const auto& [name, value] : e.properties) {
    r.properties.emplace(name, RuntimeValue::from_property(value));
  }
  return r;
}

namespace {

// Gives one value per view, in the same order. With a projection each view is only read and the
// wanted properties are copied out; without one it is moved from, so `views` is spent afterwards.
std::vector<NodeValue> node_values(std::vector<storage::NodeView> views,
                                   const std::optional<std::vector<std::string>>& projected) {
  std::vector<NodeValue> out;
  out.reserve(views.size());
  for (auto& v : views) out.push_back(projected ? query::node_value(v, projected) : query::node_value(std::move(v)));
  return out;
}

std::optional<NodeValue> optional_node(std::optional<storage::NodeView> v) {
  if (!v) return std::nullopt;
  return query::node_value(std::move(*v));
}

}  // namespace

// The reader answers everything from this one snapshot and never replaces it. The label names,
// edge type names, probes and gone-ends answer kept below depend on that: none of them is ever
// refreshed.
SnapshotReader::SnapshotReader(storage::Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

// Joins the labels in the manifest's dictionary with those the schema declares, so a declared
// label is listed even when the dictionary lacks it. The set drops duplicates and sorts: a
// dictionary of {Person, City} and a schema of {Person, Org} give City, Org, Person.
std::vector<std::string> SnapshotReader::label_names() const {
  // Concurrent first callers wait for a single computation, and later calls copy the finished
  // list. `labels_` must not be written anywhere outside this block.
  std::call_once(labels_once_, [this] {
    const storage::Manifest& m = snapshot_.manifest();
    std::set<std::string> labels(m.label_dict.names().begin(), m.label_dict.names().end());
    for (const auto& [name, def] : m.schema.labels) labels.insert(name);
    labels_.assign(labels.begin(), labels.end());
  });
  return labels_;
}

std::vector<std::string> SnapshotReader::edge_type_names() const {
  std::call_once(edge_types_once_, [this] { edge_types_ = snapshot_.edge_type_names(); });
  return edge_types_;
}

// Consults the schema alone. An empty result means the type is not declared there, and tells
// nothing about whether edges of that type exist.
std::optional<std::pair<std::string, std::string>> SnapshotReader::declared_endpoints(
    const std::string& edge_type) const {
  const auto& types = snapshot_.manifest().schema.edge_types;
  auto it = types.find(edge_type);
  if (it == types.end()) return std::nullopt;
  return std::pair{it->second.src_label, it->second.dst_label};
}

namespace {

// The index keys of a scan's predicates when they are one equality with a number or one IN of
// numbers (the form numeric equality takes), which the label column's equality index answers
// without reading the label's other nodes.
std::optional<std::vector<double>> numeric_keys(std::span<const storage::ValuePredicate> predicates) {
  using P = storage::ValuePredicate;
  // With a second predicate the keys would stand for only part of the condition. `scan_label`
  // relies on this limit, since on the index path it tests `predicates[0]` and no other.
  if (predicates.size() != 1) return std::nullopt;
  if (predicates[0].kind() != P::Kind::Eq && predicates[0].kind() != P::Kind::In) return std::nullopt;
  std::vector<double> keys;
  for (const storage::StatScalar& v : predicates[0].operands()) {
    using K = storage::StatScalar::Kind;
    switch (v.kind()) {
      case K::Int32:
      case K::Date32: keys.push_back(static_cast<double>(v.as_i32())); break;
      // Above 2^53 the conversion rounds, so different integers can share a key: 9007199254740993
      // becomes 9007199254740992. The keys therefore only propose nodes, and the caller has to
      // compare the real values afterwards.
      case K::Int64:
      case K::TimestampMicrosUtc: keys.push_back(static_cast<double>(v.as_i64())); break;
      case K::Float32: keys.push_back(static_cast<double>(v.as_f32())); break;
      case K::Float64: keys.push_back(v.as_f64()); break;
      // One operand that is not a number rules out the index for the whole list, so an IN over 1
      // and 'a' takes the ordinary scan instead of losing the text operand.
      default: return std::nullopt;
    }
  }
  return keys;
}

}  // namespace

ReadResult<std::vector<NodeValue>> SnapshotReader::scan_label(
    const std::string& label, const std::optional<std::vector<std::string>>& projected,
    std::span<const storage::ValuePredicate> predicates) {
  if (auto keys = numeric_keys(predicates)) {
    // The same nodes the scan gives: every node whose newest version passes the predicate is
    // among the index's candidates, each read at its newest version.
    auto candidates = snapshot_.nodes_by_numeric_property(label, predicates[0].property(), *keys);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    std::vector<NodeValue> out;
    for (const storage::NodeView& v : *candidates) {
      // The candidates may include nodes that do not match, so the predicate is tested again on
      // the stored value. The test runs on the view, before projection, because the tested
      // property need not be among the wanted ones.
      if (predicates[0].matches(v.properties.find(predicates[0].property()))) out.push_back(query::node_value(v, projected));
    }
    return out;
  }
  auto nodes = snapshot_.scan_label(label, predicates, projected);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return node_values(std::move(*nodes), projected);
}

// A completed visit is reported as true even when it had no rows to give; this reader never
// answers false, so a caller sees either true or the storage error.
ReadResult<bool> SnapshotReader::visit_label_columns(const std::string& label,
                                                     const std::vector<std::string>& properties,
                                                     std::span<const storage::ValuePredicate> predicates,
                                                     const ColumnVisitor& visit) {
  auto done = snapshot_.visit_label_columns(label, predicates, properties, visit);
  if (!done) return std::unexpected(std::move(done.error()));
  return true;
}

ReadResult<std::vector<NodeValue>> SnapshotReader::scan_unlabelled(
    const std::optional<std::vector<std::string>>& projected, std::span<const storage::ValuePredicate> predicates) {
  auto nodes = snapshot_.scan_unlabelled(predicates, projected);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return node_values(std::move(*nodes), projected);
}

// Finds or creates the probe kept for this label and property list. The list is compared in order,
// so {a, b} and {b, a} get separate probes. Each probe is held through its own pointer, which
// keeps a returned reference valid when `probes_` grows.
storage::read::NodeProbe& SnapshotReader::probe(const std::string& label,
                                                const std::vector<std::string>& properties) {
  for (const auto& p : probes_) {
    if (p->label() == label && p->properties() == properties) return *p;
  }
  return *probes_.emplace_back(std::make_unique<storage::read::NodeProbe>(snapshot_, label, properties));
}

// With a projection the read goes through the cached probe, which repeated lookups with the same
// label and list share. Without one there is no list to key a probe by, so the snapshot's shared
// whole-node read is used. A node not found under `label` is an empty result, not an error.
ReadResult<std::optional<NodeValue>> SnapshotReader::lookup_node(
    const core::NodeId& id, const std::string& label,
    const std::optional<std::vector<std::string>>& projected) {
  if (projected) {
    auto n = probe(label, *projected).lookup(id);
    if (!n) return std::unexpected(std::move(n.error()));
    if (!*n) return std::nullopt;
    return query::node_value(**n, projected);
  }
  auto n = snapshot_.lookup_node_shared(label, id);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!*n) return std::nullopt;
  return query::node_value(**n, projected);
}

ReadResult<std::vector<std::optional<NodeValue>>> SnapshotReader::lookup_nodes_ascending(
    std::span<const core::NodeId> ids, const std::string& label,
    const std::optional<std::vector<std::string>>& projected) {
  // A probe needs a list of properties, so whole nodes are left to the base class.
  if (!projected) return GraphReader::lookup_nodes_ascending(ids, label, projected);
  auto found = probe(label, *projected).lookup_ascending(ids);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<std::optional<NodeValue>> out;
  out.reserve(found->size());
  for (std::optional<storage::NodeView>& n : *found) {
    // A missing node keeps its place as an empty entry. Callers can then match results to `ids` by
    // position.
    out.push_back(n ? std::optional<NodeValue>(query::node_value(*n, projected)) : std::nullopt);
  }
  return out;
}

// The nodes read are dropped here; the caller learns only whether the read failed.
ReadResult<void> SnapshotReader::prefetch_nodes(const std::string& label, std::span<const core::NodeId> ids) {
  auto n = snapshot_.batch_lookup_nodes(label, ids);
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

// Helps only a later lookup that uses the same label and the same list in the same order, because
// any other combination resolves to a different probe. Nothing is returned, so a failure can
// surface only in the lookup itself.
void SnapshotReader::read_ahead_nodes(const std::string& label, std::span<const core::NodeId> ids,
                                      const std::vector<std::string>& projected) {
  probe(label, projected).read_ahead(ids);
}

ReadResult<std::optional<NodeValue>> SnapshotReader::lookup_node_any(
    const core::NodeId& id, const std::optional<std::vector<std::string>>& projected) {
  if (projected) {
    // A traversal into unlabelled targets reads thousands of nodes for one or two of their
    // values, and a hop's partners mostly carry the same labels. The label of the last node
    // found is asked first, through its probe, which takes the wanted values by row position;
    // a node the probe does not find (it lacks that label, carries none, or is not live) is
    // read by id, decoding only the wanted properties. Either way the node's newest version
    // decides.
    auto hint = std::ranges::find(any_label_hints_, *projected, &AnyLabelHint::projected);
    if (hint != any_label_hints_.end()) {
      auto n = probe(hint->label, *projected).lookup(id);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n) return query::node_value(**n, projected);
    }
    const std::set<std::string> wanted(projected->begin(), projected->end());
    auto n = snapshot_.lookup_node_by_id(id, &wanted);
    if (!n) return std::unexpected(std::move(n.error()));
    if (!*n) return std::nullopt;
    // Moves the hint to the node just found. If the hint is Person and the id belongs to a City
    // node, the Person probe misses, the read by id finds the node and the hint becomes City, so
    // the next lookup starts with City's probe.
    note_label(*projected, **n);
    return query::node_value(**n, projected);
  }
  auto n = snapshot_.lookup_node_by_id(id);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!*n) return std::nullopt;
  return query::node_value(**n, projected);
}

// Prepares for `lookup_node_any` and `visit_nodes_ascending` by following the same hint they
// follow. Before any node has set a hint, only an empty property list leads to reading ahead; with
// wanted properties and no known label it does nothing.
void SnapshotReader::read_ahead_nodes_any(std::span<const core::NodeId> ids, const std::vector<std::string>& projected) {
  auto hint = std::ranges::find(any_label_hints_, projected, &AnyLabelHint::projected);
  if (hint != any_label_hints_.end()) return probe(hint->label, projected).read_ahead(ids);
  if (!projected.empty()) return;
  // Grouping by table gives each table one request with all its ids. If node A may be in tables 0
  // and 2 and node B in table 2, table 0 is asked for A and table 2 for A and B.
  std::map<std::size_t, std::vector<core::NodeId>> by_table;
  for (const core::NodeId& id : ids) {
    for (std::size_t pos : snapshot_.sst_index().node_candidates(id.bytes())) by_table[pos].push_back(id);
  }
  for (const auto& [pos, candidates] : by_table) {
    storage::read::read_ahead_liveness(snapshot_, snapshot_.manifest().ssts[pos], candidates);
  }
}

void SnapshotReader::open_edge_tables_ahead(std::span<const EdgeSide> sides) {
  snapshot_.open_edge_tables_ahead(sides);
}

// Remembers a label of the node for this property list and returns the hint now in force. A node
// without labels leaves the earlier hint standing, and the result is null only when there was
// none. The pointer leads into `any_label_hints_`, so use it before another hint is added.
std::string* SnapshotReader::note_label(const std::vector<std::string>& projected, const storage::NodeView& n) {
  auto hint = std::ranges::find(any_label_hints_, projected, &AnyLabelHint::projected);
  if (n.labels.empty()) return hint == any_label_hints_.end() ? nullptr : &hint->label;
  if (hint == any_label_hints_.end()) hint = any_label_hints_.insert(hint, AnyLabelHint{projected, {}});
  hint->label = *n.labels.begin();
  return &hint->label;
}

// Calls `visit` with a position in `ids` and the values in the order of `properties`; an id that
// is not found gets no call. With a label the work is one probe pass. Without one, ids missed by
// an early probe are visited later, so positions can arrive out of order and the visitor must go
// by the position it is given.
ReadResult<void> SnapshotReader::visit_nodes_ascending(std::span<const core::NodeId> ids,
                                                       const std::optional<std::string>& label,
                                                       const std::vector<std::string>& properties,
                                                       const FoundVisitor& visit) {
  // One buffer serves every call, and the next node overwrites it. A visitor that wants to keep
  // values has to copy them before it returns.
  std::vector<RuntimeValue> values(properties.size());
  auto give = [&](std::size_t at, std::span<const core::PropertyValue* const> found) {
    for (std::size_t p = 0; p < found.size(); ++p) {
      // Every slot is written for each node, an absent property with an empty value, so nothing of
      // the previous node shows through.
      values[p] = found[p] ? RuntimeValue::from_property(*found[p]) : RuntimeValue();
    }
    visit(at, values);
  };
  if (label) return probe(*label, properties).visit_ascending(ids, give);

  // Any label, as `lookup_node_any` reads one node: the ids go through the probe of the label
  // the last node found carried; those it does not find are read by id, in turn, until one of
  // them carries a label no probe was asked with this call, whose probe then takes the ids
  // left. Each label's probe is asked once, so an id is searched at most once per label.
  std::vector<std::size_t> pending(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) pending[i] = i;
  std::vector<std::size_t> missed;
  std::vector<core::NodeId> asked;
  std::set<std::string> probed;
  const std::set<std::string> wanted(properties.begin(), properties.end());
  std::vector<const core::PropertyValue*> by_id(properties.size());
  auto hint = std::ranges::find(any_label_hints_, properties, &AnyLabelHint::projected);
  std::optional<std::string> next = hint == any_label_hints_.end() ? std::nullopt : std::optional(hint->label);
  // Positions in `pending` stay in ascending order, which the probes need. Take ids a, b, c, d
  // with hint Person, where b and d are City nodes: the Person probe visits a and c and leaves b
  // and d; b is read by id and names City; City's probe then visits d. Every round either empties
  // the list or settles at least one id by reading it, so the loop ends.
  while (!pending.empty()) {
    if (next && probed.insert(*next).second) {
      asked.clear();
      for (std::size_t i : pending) asked.push_back(ids[i]);
      missed.clear();
      std::size_t unseen = 0;  // the first position of `asked` not yet found or missed
      // The probe reports only what it finds, so misses are inferred from the gaps: a report for
      // position 2 straight after position 0 means 1 was missed. This works only because reports
      // come in ascending order.
      auto done = probe(*next, properties).visit_ascending(
          asked, [&](std::size_t k, std::span<const core::PropertyValue* const> found) {
            while (unseen < k) missed.push_back(pending[unseen++]);
            unseen = k + 1;
            give(pending[k], found);
          });
      // The ids after the last report were missed as well, and no further call would reveal them.
      if (!done) return std::unexpected(std::move(done.error()));
      while (unseen < pending.size()) missed.push_back(pending[unseen++]);
      pending.swap(missed);
    }
    std::size_t k = 0;
    while (k < pending.size()) {
      const std::size_t at = pending[k++];
      auto n = snapshot_.lookup_node_by_id(ids[at], &wanted);
      if (!n) return std::unexpected(std::move(n.error()));
      if (!*n) continue;
      // These pointers lead into the node held by `n`, so `give` must convert the values before
      // this iteration ends.
      for (std::size_t p = 0; p < properties.size(); ++p) by_id[p] = (*n)->properties.find(properties[p]);
      give(at, by_id);
      const std::string* seen = note_label(properties, **n);
      // A label already probed in this call would only miss the remaining ids again, so reading by
      // id carries on until a new label turns up.
      if (seen && !probed.contains(*seen)) {
        next = *seen;
        break;
      }
    }
    // Drops the ids settled by the inner loop, whether visited or not found. `k` was advanced
    // before the read, so the node that caused the break is dropped too and is not visited twice.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(k));
  }
  return {};
}

// Chooses the read by the kind of value: text goes to the storage lookup and its answer is taken
// as it stands, numbers go to the equality index and are compared again, and other kinds compare
// every node of the label. All three return whole nodes.
ReadResult<std::vector<NodeValue>> SnapshotReader::nodes_by_property(const std::string& label,
                                                                     const std::string& property,
                                                                     const RuntimeValue& value) {
  // Null equals nothing, not even a null property, so no read is needed.
  if (value.is_null()) return std::vector<NodeValue>();
  if (const auto* s = value.get_if<std::string>()) {
    auto n = snapshot_.lookup_nodes_by_property(label, property, *s);
    if (!n) return std::unexpected(std::move(n.error()));
    return node_values(std::move(*n), std::nullopt);
  }
  // Numbers: the nodes the column's equality index proposes, compared as the language does.
  std::optional<double> key;
  if (const auto* n = value.get_if<std::int64_t>()) key = static_cast<double>(*n);
  if (const auto* d = value.get_if<double>()) key = *d;
  if (key) {
    auto n = snapshot_.nodes_by_numeric_property(label, property, std::span<const double>(&*key, 1));
    if (!n) return std::unexpected(std::move(n.error()));
    std::vector<NodeValue> out;
    for (storage::NodeView& v : *n) {
      NodeValue node = query::node_value(std::move(v));
      auto it = node.properties.find(property);
      // The key may have been rounded from a large integer, so the original `value` decides here,
      // not `key`. A node without the property is dropped.
      if (it != node.properties.end() && expr::values_equal(it->second, value)) out.push_back(std::move(node));
    }
    return out;
  }
  // Other kinds: the label's nodes whose property is `=` to the value.
  auto all = scan_label(label, std::nullopt, {});
  if (!all) return all;
  std::vector<NodeValue> out;
  for (NodeValue& n : *all) {
    auto it = n.properties.find(property);
    if (it != n.properties.end() && expr::values_equal(it->second, value)) out.push_back(std::move(n));
  }
  return out;
}

// Returns one match and does not tell whether there are more. Text has a single-node lookup in
// storage; for other kinds the whole list is built and its first node taken, so the cost is that
// of `nodes_by_property`. A null value finds nothing, through that method's early return.
ReadResult<std::optional<NodeValue>> SnapshotReader::node_by_property(const std::string& label,
                                                                      const std::string& property,
                                                                      const RuntimeValue& value) {
  if (const auto* s = value.get_if<std::string>()) {
    auto n = snapshot_.lookup_node_by_property(label, property, *s);
    if (!n) return std::unexpected(std::move(n.error()));
    return optional_node(std::move(*n));
  }
  auto all = nodes_by_property(label, property, value);
  if (!all) return std::unexpected(std::move(all.error()));
  if (all->empty()) return std::optional<NodeValue>();
  return std::move(all->front());
}

// A `KnownOnly` question is passed on each time with its types and never fills the cache. Any
// other check is answered for the snapshot as a whole, without regard to `types`, and computed
// once, so the kept answer suits every later caller.
bool SnapshotReader::may_hold_edges_to_gone_nodes(EdgeEndsCheck how, const std::vector<std::string>* types) const {
  if (how == EdgeEndsCheck::KnownOnly) return snapshot_.may_hold_edges_to_gone_nodes(how, types);
  std::call_once(gone_ends_once_, [this] { gone_ends_ = snapshot_.may_hold_edges_to_gone_nodes(); });
  return gone_ends_;
}

ReadResult<std::uint64_t> SnapshotReader::count_edges(const std::string& edge_type) {
  return snapshot_.count_edges(edge_type);
}

ReadResult<std::vector<RelValue>> SnapshotReader::edges(const core::NodeId& id,
                                                        const std::string& edge_type,
                                                        EdgeDirection side, bool with_properties) {
  // Ask for properties whenever they will be looked at: an edge from the topology read does not
  // show which properties the stored edge has.
  auto e = with_properties ? snapshot_.edge_lookup_via_sst(edge_type, id, side)
                           : snapshot_.edge_topology(edge_type, id, side);
  if (!e) return std::unexpected(std::move(e.error()));
  std::vector<RelValue> out;
  out.reserve(e->size());
  for (auto& v : *e) out.push_back(rel_value(std::move(v)));
  return out;
}

// The optional always holds a list on success. A type without edges gives an empty list, not an
// empty optional.
ReadResult<std::optional<std::vector<RelValue>>> SnapshotReader::scan_edge_type(const std::string& edge_type) {
  auto e = snapshot_.scan_edge_type(edge_type);
  if (!e) return std::unexpected(std::move(e.error()));
  std::vector<RelValue> out;
  out.reserve(e->size());
  for (auto& v : *e) out.push_back(rel_value(std::move(v)));
  return out;
}

ReadResult<bool> SnapshotReader::visit_edge_columns(const std::string& edge_type,
                                                    const std::vector<std::string>& properties,
                                                    const EdgeColumnVisitor& visit) {
  auto done = snapshot_.visit_edge_columns(edge_type, properties, visit);
  if (!done) return std::unexpected(std::move(done.error()));
  return true;
}

ReadResult<std::shared_ptr<const storage::Csr>> SnapshotReader::type_adjacency(const std::string& edge_type,
                                                                                EdgeDirection side) {
  return snapshot_.tables_only_adjacency(edge_type, side);
}

ReadResult<std::vector<core::NodeId>> SnapshotReader::sorted_partners(const core::NodeId& id,
                                                                     const std::string& edge_type,
                                                                     EdgeDirection side) {
  return snapshot_.sorted_partners(edge_type, id, side);
}

// Storage is asked only whether the edge exists, so the result has at most one entry, built from
// the arguments and without properties. Use `edges` when properties matter.
ReadResult<std::vector<RelValue>> SnapshotReader::edges_to(const core::NodeId& id, const std::string& edge_type,
                                                           EdgeDirection side, const core::NodeId& partner) {
  auto has = snapshot_.has_edge(edge_type, id, side, partner);
  if (!has) return std::unexpected(std::move(has.error()));
  std::vector<RelValue> out;
  if (*has) {
    RelValue r;
    r.edge_type = edge_type;
    // `id` is the node the walk stands on, not necessarily the source. For id a, partner b and an
    // incoming side, the edge runs from b to a.
    r.src = side == EdgeDirection::Outgoing ? id : partner;
    r.dst = side == EdgeDirection::Outgoing ? partner : id;
    out.push_back(std::move(r));
  }
  return out;
}

std::unique_ptr<GraphReader> session_reader(const storage::GraphStore& store,
                                            std::shared_ptr<storage::SstCache> table_cache) {
  storage::Snapshot snapshot = store.snapshot();
  // The cache has to be installed before the snapshot moves into the reader, which owns it from
  // then on. Without one the snapshot keeps the cache it came with.
  if (table_cache) snapshot.set_sst_cache(std::move(table_cache));
  return std::make_unique<SnapshotReader>(std::move(snapshot));
}

}  // namespace velkor::query

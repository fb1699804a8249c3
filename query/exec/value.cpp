// RuntimeValue's conversions, kind names and debug text. Stored values become query values here in
// one place, so every executor sees the same kinds for the same stored data.
#include "query/exec/value.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/debug_text.h"
#include "platform/text/float_text.h"

namespace velkor::query {

// Stored properties become RuntimeValues through a recursive visit, and a RuntimeValue becomes
// text through one recursive walk: fmt_debug picks a form by kind, and debug_map and debug_list
// call it back for each entry. The walk appends to a single string owned by the caller, so nested
// values need no join step. The NodePart functions hand out immutable descriptors through shared
// pointers, from a small per-thread cache or from one object made at load.
bool NodePart::holds(std::string_view property) const {
  return std::ranges::find(properties, property) != properties.end();
}

// The cache is matched on the exact sequence of names, so {a, b} and {b, a} would make two parts.
// Callers keep the ascending order that NodePart describes.
std::shared_ptr<const NodePart> node_part(const std::vector<std::string>& properties) {
  // A read makes many nodes with one projection: the last few parts are kept per thread and
  // shared, so that a node read in part costs no allocation of its own.
  thread_local std::vector<std::shared_ptr<const NodePart>> recent;
  for (const auto& p : recent) {
    if (p->all_labels && p->properties == properties) return p;
  }
  auto made = std::make_shared<const NodePart>(NodePart{.properties = properties, .all_labels = true});
  // Eviction is by age of insertion, and a hit does not renew an entry: with eight parts held, a
  // ninth distinct list drops the oldest. Node values still pointing at the dropped part keep it
  // alive through their own shared pointer.
  if (recent.size() >= 8) recent.erase(recent.begin());
  recent.push_back(made);
  return made;
}

namespace {

// Made at load, not at a first use that a fork could catch half-way in another thread.
const std::shared_ptr<const NodePart> kIdOnly =
    std::make_shared<const NodePart>(NodePart{.properties = {}, .all_labels = false});

}  // namespace

// This part has no properties and all_labels false, so both holds() and holds_labels() answer
// false for a node that carries it.
std::shared_ptr<const NodePart> node_part_id_only() { return kIdOnly; }

std::string_view RuntimeValue::kind_type_name(Kind k) {
  // Indexed by the number of the Kind, so the order must follow the enum: Kind::Rel is 8 and picks
  // "RELATIONSHIP". A new kind needs its name at the same position, or the lookup gives a wrong
  // name or reads past the end.
  static constexpr std::string_view kNames[] = {
      "NULL", "BOOLEAN", "INTEGER", "FLOAT", "STRING", "LIST", "MAP",
      "NODE", "RELATIONSHIP", "DATE", "DATETIME", "BYTES", "VECTOR", "PATH"};
  return kNames[static_cast<std::size_t>(k)];
}

RuntimeValue RuntimeValue::from_property(const core::PropertyValue& v) {
  // std::visit needs a callable overload for each stored alternative. List and map elements go
  // back through from_property, so recursion is as deep as the stored nesting.
  struct Convert {
    RuntimeValue operator()(std::monostate) const { return {}; }
    RuntimeValue operator()(bool b) const { return RuntimeValue(b); }
    RuntimeValue operator()(std::int64_t i) const { return RuntimeValue(i); }
    RuntimeValue operator()(double d) const { return RuntimeValue(d); }
    RuntimeValue operator()(const std::string& s) const { return RuntimeValue(s); }
    RuntimeValue operator()(const std::vector<std::uint8_t>& b) const { return RuntimeValue(b); }
    RuntimeValue operator()(const std::vector<float>& f) const { return RuntimeValue(f); }
    RuntimeValue operator()(core::Date d) const { return RuntimeValue(d); }
    RuntimeValue operator()(core::DateTime d) const { return RuntimeValue(d); }
    RuntimeValue operator()(const std::vector<core::PropertyValue>& list) const {
      ValueList out;
      out.reserve(list.size());
      for (const auto& e : list) out.push_back(from_property(e));
      return RuntimeValue(std::move(out));
    }
    RuntimeValue operator()(const core::PropertyMap& map) const {
      ValueMap out;
      for (const auto& [k, e] : map) out.emplace(k, from_property(e));
      return RuntimeValue(std::move(out));
    }
  };
  return std::visit(Convert{}, v.variant());
}

namespace {

// Writes only the braces and entries, e.g. {"a": Integer(1)}, because the callers add their own
// wrapper: map values, node properties and relationship properties all use it.
void debug_map(const ValueMap& m, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += platform::text::quoted_debug_text(k);
    out += ": ";
    v.fmt_debug(out);
  }
  out += '}';
}

void debug_list(const ValueList& l, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ", ";
    l[i].fmt_debug(out);
  }
  out += ']';
}

}  // namespace

void RuntimeValue::fmt_debug(std::string& out) const {
  using platform::text::float_debug_text;
  using platform::text::quoted_debug_text;
  // kind() is the variant's index, so the std::get calls and pointer dereferences in each case
  // match the alternative held. There is no default: a kind added without a case would append
  // nothing.
  switch (kind()) {
    case Kind::Null:
      out += "Null";
      return;
    case Kind::Bool:
      out += std::get<bool>(v_) ? "Bool(true)" : "Bool(false)";
      return;
    case Kind::Integer:
      fmt::format_to(std::back_inserter(out), "Integer({})", std::get<std::int64_t>(v_));
      return;
    case Kind::Float:
      out += "Float(" + float_debug_text(std::get<double>(v_)) + ")";
      return;
    case Kind::String:
      out += "String(" + quoted_debug_text(std::get<std::string>(v_)) + ")";
      return;
    case Kind::List:
      out += "List(";
      debug_list(*get_if<ValueList>(), out);
      out += ')';
      return;
    case Kind::Map:
      out += "Map(";
      debug_map(*get_if<ValueMap>(), out);
      out += ')';
      return;
    case Kind::Node: {
      const NodeValue& n = *as_node();
      // `part` is not printed, so a node read in part looks like a whole node with fewer
      // properties.
      out += "Node(NodeValue { id: " + n.id.debug_string() + ", labels: {";
      bool first = true;
      for (const auto& l : n.labels) {
        if (!first) out += ", ";
        first = false;
        out += quoted_debug_text(l);
      }
      out += "}, properties: ";
      debug_map(n.properties, out);
      out += " })";
      return;
    }
    case Kind::Rel: {
      const RelValue& r = *as_rel();
      out += "Rel(RelValue { edge_type: " + quoted_debug_text(r.edge_type) +
             ", src: " + r.src.debug_string() + ", dst: " + r.dst.debug_string() +
             ", properties: ";
      debug_map(r.properties, out);
      out += " })";
      return;
    }
    case Kind::Date:
      // Prints the raw day count, not a calendar date; DateTime likewise prints its raw
      // microseconds.
      fmt::format_to(std::back_inserter(out), "Date({})", std::get<core::Date>(v_).days);
      return;
    case Kind::DateTime:
      fmt::format_to(std::back_inserter(out), "DateTime({})", std::get<core::DateTime>(v_).micros);
      return;
    case Kind::Bytes:
      // Bytes are formatted as decimal numbers, e.g. Bytes([1, 255]).
      fmt::format_to(std::back_inserter(out), "Bytes([{}])", fmt::join(std::get<Bytes>(v_), ", "));
      return;
    case Kind::Vector: {
      out += "Vector([";
      const auto& vec = std::get<FloatVector>(v_);
      for (std::size_t i = 0; i < vec.size(); ++i) {
        if (i) out += ", ";
        out += float_debug_text(vec[i]);
      }
      out += "])";
      return;
    }
    case Kind::Path:
      out += "Path(";
      debug_list(get_if<Path>()->elements, out);
      out += ')';
      return;
  }
}

std::string RuntimeValue::debug_string() const {
  std::string out;
  fmt_debug(out);
  return out;
}

// Keeps an absent binding apart from one bound to NULL: a null pointer gives "None", a NULL value
// gives "Some(Null)".
std::string optional_debug_text(const RuntimeValue* v) {
  if (v == nullptr) return "None";
  std::string out = "Some(";
  v->fmt_debug(out);
  out += ')';
  return out;
}

}  // namespace velkor::query

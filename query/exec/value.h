// RuntimeValue: every value that a query computes, binds, compares, groups or returns.
//
// A tagged value with fourteen kinds (`RuntimeValue::Kind`, in tag order). A value reads as if it
// owned its whole payload tree, but nodes and relationships are held through a shared, immutable
// payload (`Shared`) and lists, maps and paths through a copy-on-write one (`Cow`), so that every
// value stays small and copying a row costs a pointer copy per binding however large the values
// it carries (`UNWIND` of a list bound in every row, for instance). Map entries, node labels and property names
// are kept in ascending unsigned byte order (std::string compares bytes as unsigned chars).
//
// `operator==` is structural equality: different kinds are unequal (1 never equals 1.0), NULL
// equals NULL, floats and vector elements compare by IEEE equality (NaN unequal to itself, 0.0
// equal to -0.0), nodes compare id, labels and properties, relationships type, end points and
// properties. It is not the query language's `=` (see query/exec/expr/compare.h).
//
// Three texts of a value:
//   - `type_name()`: the kind name messages print ("INTEGER", "RELATIONSHIP", ...);
//   - `fmt_debug()` / `debug_string()`: one line naming the kind and showing the whole content,
//     e.g. List([Null, String("a")]), Float(1e16), NodeValue { id: NodeId(...), ... };
//   - `key_string()`: the canonical key text that grouping, DISTINCT and joins compare byte for
//     byte (query/exec/key.h explains its form and why unequal values never share one).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "core/property_value.h"

namespace velkor::query {

class RuntimeValue;

// Shared<T>: an immutable T behind a reference-counted pointer, with value semantics. Copies
// share the payload, which nobody changes once built, so a copy reads as a deep copy would;
// equality compares the payloads. Only a moved-from Shared holds nothing (then it may only be
// assigned to or destroyed).
template <class T>
class Shared {
 public:
  Shared(T value) : p_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit by design

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  const T* get() const { return p_.get(); }

  // The payload for the caller to keep: moved out when this is its only holder, else copied.
  T take() && {
    if (p_.use_count() == 1) return std::move(*p_);
    return *p_;
  }

  friend bool operator==(const Shared& a, const Shared& b) {
    if (!a.p_ || !b.p_) return a.p_ == b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::shared_ptr<T> p_;
};

// Cow<T>: a T behind a reference-counted pointer, with value semantics. Copies share the payload;
// `mut()` gives this holder a payload of its own to change, copying it first only when another
// holder shares it. Reads of an empty or moved-from Cow see an empty T. Equality compares the
// payloads.
template <class T>
class Cow {
 public:
  Cow() = default;
  Cow(T value) : p_(std::make_shared<T>(std::move(value))) {}  // NOLINT: implicit by design

  const T& operator*() const { return p_ ? *p_ : empty(); }
  const T* operator->() const { return &**this; }
  const T* get() const { return &**this; }

  // The payload for this holder to change.
  T& mut() {
    if (!p_) {
      p_ = std::make_shared<T>();
    } else if (p_.use_count() != 1) {
      p_ = std::make_shared<T>(*p_);
    }
    return *p_;
  }
  // The payload for the caller to keep: moved out when this is its only holder, else copied.
  T take() && {
    if (!p_) return T();
    if (p_.use_count() == 1) return std::move(*p_);
    return *p_;
  }
  // Whether another holder shares the payload (a copy of this Cow costs a pointer copy).
  bool is_shared() const { return p_ && p_.use_count() > 1; }

  // Always by content: a list holding a NaN is unequal even to itself, shared or not.
  friend bool operator==(const Cow& a, const Cow& b) { return *a == *b; }

 private:
  static const T& empty() { return kEmpty; }
  // Made at load, not at a first use that a fork could catch half-way in another thread.
  static inline const T kEmpty{};
  std::shared_ptr<T> p_;
};

using ValueList = std::vector<RuntimeValue>;
// Ordered by the bytes of the key; `std::less<>` allows lookups by string_view.
using ValueMap = std::map<std::string, RuntimeValue, std::less<>>;
using Bytes = std::vector<std::uint8_t>;
using FloatVector = std::vector<float>;
using LabelSet = std::set<std::string, std::less<>>;

// The query parameters, by name without the leading "$". Built once per query, read only.
using Params = ValueMap;

// A path: its nodes and relationships alternating, starting and ending with a node (the value
// of a path variable). The elements are whatever `__path` was given, so code reading a path
// must not assume the alternation.
struct Path {
  ValueList elements;
  friend bool operator==(const Path&, const Path&) = default;
};

// What a node value read in part holds of its node: the properties it was read with (ascending
// byte order) and whether its labels are all the node's. A read that names these properties and
// no others may skip the rest of the node; nothing else may use such a value.
struct NodePart {
  std::vector<std::string> properties;
  bool all_labels = true;
  bool holds(std::string_view property) const;
};

// A node as a query sees it. `part` is null for a whole node: its labels and all its
// properties. A node read in part says what it holds, so that a read of anything else fails
// instead of seeing a missing property as NULL.
struct NodeValue {
  core::NodeId id;
  LabelSet labels;  // ascending byte order, each once
  ValueMap properties;
  std::shared_ptr<const NodePart> part;
  bool whole() const { return part == nullptr; }
  // Whether the value holds `property` (read whole, or read with it).
  bool holds(std::string_view property) const { return !part || part->holds(property); }
  bool holds_labels() const { return !part || part->all_labels; }
  // Values compare by what they hold, not by how they were read.
  friend bool operator==(const NodeValue& a, const NodeValue& b);
};

// The part of a node a read by `properties` makes (with all the node's labels), shared by every
// value the read makes.
std::shared_ptr<const NodePart> node_part(const std::vector<std::string>& properties);
// The part of a node known only by its id and the labels it was matched by.
std::shared_ptr<const NodePart> node_part_id_only();

// A relationship as a query sees it: identified by its type and its two end points.
struct RelValue {
  std::string edge_type;
  core::NodeId src;
  core::NodeId dst;
  ValueMap properties;
  friend bool operator==(const RelValue&, const RelValue&) = default;
};

// The payload types a RuntimeValue holds copy-on-write.
template <class T>
inline constexpr bool kCowed =
    std::is_same_v<T, ValueList> || std::is_same_v<T, ValueMap> || std::is_same_v<T, Path>;

class RuntimeValue {
 public:
  enum class Kind : std::uint8_t {
    Null = 0,
    Bool = 1,
    Integer = 2,
    Float = 3,
    String = 4,
    List = 5,
    Map = 6,
    Node = 7,
    Rel = 8,
    Date = 9,
    DateTime = 10,
    Bytes = 11,
    Vector = 12,
    Path = 13,
  };

  // Alternatives in `Kind` order; `kind()` is the variant index.
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               Cow<ValueList>, Cow<ValueMap>, Shared<NodeValue>, Shared<RelValue>,
                               core::Date, core::DateTime, Bytes, FloatVector, Cow<Path>>;

  RuntimeValue() = default;  // NULL
  RuntimeValue(bool v) : v_(v) {}
  RuntimeValue(std::int64_t v) : v_(v) {}
  RuntimeValue(double v) : v_(v) {}
  RuntimeValue(std::string v) : v_(std::move(v)) {}
  RuntimeValue(std::string_view v) : v_(std::string(v)) {}
  RuntimeValue(const char* v) : v_(std::string(v)) {}
  RuntimeValue(ValueList v) : v_(Cow<ValueList>(std::move(v))) {}
  RuntimeValue(ValueMap v) : v_(Cow<ValueMap>(std::move(v))) {}
  RuntimeValue(NodeValue v);
  RuntimeValue(RelValue v);
  RuntimeValue(core::Date v) : v_(v) {}
  RuntimeValue(core::DateTime v) : v_(v) {}
  RuntimeValue(Bytes v) : v_(std::move(v)) {}
  RuntimeValue(FloatVector v) : v_(std::move(v)) {}
  RuntimeValue(Path v) : v_(Cow<Path>(std::move(v))) {}
  // Any other integer type would be ambiguous between bool, int64 and double: say which.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
  RuntimeValue(T) = delete;

  static RuntimeValue null() { return {}; }
  static RuntimeValue integer(std::int64_t v) { return RuntimeValue(v); }
  static RuntimeValue real(double v) { return RuntimeValue(v); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }

  // The payload when the value holds a T (a `Variant` alternative, or the payload type of a
  // box: ValueList, ValueMap, Path), else null. Nodes and relationships: `as_node()`, `as_rel()`.
  // A list, map or path is changed through `mut_if`, which unshares it first.
  template <class T>
  const T* get_if() const {
    if constexpr (kCowed<T>) {
      const auto* c = std::get_if<Cow<T>>(&v_);
      return c ? c->get() : nullptr;
    } else {
      return std::get_if<T>(&v_);
    }
  }
  template <class T>
    requires(!kCowed<T>)
  T* get_if() {
    return std::get_if<T>(&v_);
  }
  template <class T>
    requires(kCowed<T>)
  T* mut_if() {
    auto* c = std::get_if<Cow<T>>(&v_);
    return c ? &c->mut() : nullptr;
  }
  // Whether a copy of this value shares its payload instead of copying it (lists, maps, paths,
  // nodes and relationships).
  bool payload_shared() const {
    const Kind k = kind();
    return k == Kind::List || k == Kind::Map || k == Kind::Path || k == Kind::Node ||
           k == Kind::Rel;
  }
  const NodeValue* as_node() const;
  const RelValue* as_rel() const;

  // "NULL", "BOOLEAN", "INTEGER", "FLOAT", "STRING", "LIST", "MAP", "NODE", "RELATIONSHIP",
  // "DATE", "DATETIME", "BYTES", "VECTOR", "PATH".
  std::string_view type_name() const { return kind_type_name(kind()); }
  static std::string_view kind_type_name(Kind k);

  // Stored property value to runtime value, kind for kind (Vec becomes Vector, never List).
  static RuntimeValue from_property(const core::PropertyValue& v);

  // Appends the debug text (see the file comment); `debug_string` returns it.
  void fmt_debug(std::string& out) const;
  std::string debug_string() const;

  // The canonical key text (query/exec/key.h).
  std::string key_string() const;
  void append_key(std::string& out) const;
  // The key text's exact part alone: equal for two values exactly when their key texts are, and
  // built without formatting text; it tells groups apart but does not order them.
  void append_exact_key(std::string& out) const;

  friend bool operator==(const RuntimeValue& a, const RuntimeValue& b);

 private:

  Variant v_;
};

inline RuntimeValue::RuntimeValue(NodeValue v) : v_(Shared<NodeValue>(std::move(v))) {}
inline RuntimeValue::RuntimeValue(RelValue v) : v_(Shared<RelValue>(std::move(v))) {}
inline const NodeValue* RuntimeValue::as_node() const {
  auto* b = std::get_if<Shared<NodeValue>>(&v_);
  return b ? b->get() : nullptr;
}
inline const RelValue* RuntimeValue::as_rel() const {
  auto* b = std::get_if<Shared<RelValue>>(&v_);
  return b ? b->get() : nullptr;
}
inline bool operator==(const RuntimeValue& a, const RuntimeValue& b) { return a.v_ == b.v_; }
inline bool operator==(const NodeValue& a, const NodeValue& b) {
  return a.id == b.id && a.labels == b.labels && a.properties == b.properties;
}

// "None" for a missing value, otherwise "Some(" + debug text + ")": how messages show a binding
// looked up by name.
std::string optional_debug_text(const RuntimeValue* v);

}  // namespace velkor::query

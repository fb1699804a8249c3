#include "query/exec/memory.h"

namespace velkor::query {
namespace {

// The owned size of a map's or list's entries (their inline size counted by the container).
std::uint64_t map_bytes(const ValueMap& m) {
  // A tree node holds the entry and about four words of links and colour.
  std::uint64_t n = m.size() * (sizeof(ValueMap::value_type) + 32);
  for (const auto& [k, v] : m) {
    if (k.capacity() > 15) n += k.capacity();
    n += approx_bytes(v) - sizeof(RuntimeValue);
  }
  return n;
}

std::uint64_t list_bytes(const ValueList& l) {
  std::uint64_t n = l.capacity() * sizeof(RuntimeValue);
  for (const auto& v : l) n += approx_bytes(v) - sizeof(RuntimeValue);
  return n;
}

}  // namespace

std::uint64_t approx_bytes(const RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  std::uint64_t n = sizeof(RuntimeValue);
  const auto& var = v.variant();
  switch (v.kind()) {
    case K::String: {
      const auto& s = *v.get_if<std::string>();
      return s.capacity() > 15 ? n + s.capacity() : n;
    }
    case K::Bytes:
      return n + v.get_if<Bytes>()->capacity();
    case K::Vector:
      return n + v.get_if<FloatVector>()->capacity() * sizeof(float);
    case K::List: {
      const auto& c = std::get<Cow<ValueList>>(var);
      return c.is_shared() ? n : n + 16 + sizeof(ValueList) + list_bytes(*c);
    }
    case K::Map: {
      const auto& c = std::get<Cow<ValueMap>>(var);
      return c.is_shared() ? n : n + 16 + sizeof(ValueMap) + map_bytes(*c);
    }
    case K::Path: {
      const auto& c = std::get<Cow<Path>>(var);
      return c.is_shared() ? n : n + 16 + sizeof(Path) + list_bytes(c->elements);
    }
    default:
      return n;
  }
}

std::uint64_t approx_bytes(const Row& row) {
  // The bindings' block, with the allocator's header, and what each binding owns beyond it.
  std::uint64_t n = sizeof(Row) + row.capacity() * sizeof(Row::Binding) + (row.capacity() ? 16 : 0);
  for (const auto& [name, value] : row) {
    n += approx_bytes(value) - sizeof(RuntimeValue);
    if (name.capacity() > 15) n += name.capacity();
  }
  return n;
}

std::uint64_t approx_bytes(const Rows& rows) {
  std::uint64_t n = rows.capacity() * sizeof(Row);
  for (const Row& r : rows) n += approx_bytes(r) - sizeof(Row);
  return n;
}

std::uint64_t approx_bytes(const NodeValue& node) {
  // The payload's block with its shared count, then each label's tree node.
  std::uint64_t n = 16 + sizeof(NodeValue) + map_bytes(node.properties);
  for (const auto& label : node.labels) n += sizeof(label) + 32 + (label.capacity() > 15 ? label.capacity() : 0);
  return n;
}

std::uint64_t approx_bytes(const RelValue& rel) {
  std::uint64_t n = 16 + sizeof(RelValue) + map_bytes(rel.properties);
  return rel.edge_type.capacity() > 15 ? n + rel.edge_type.capacity() : n;
}

}  // namespace velkor::query

// A compact text of query results for tables of expected answers: rows separated by " | ",
// bindings by ", " in column order, as "name=value". Nodes show as (name) when they have a
// `name` property, otherwise (#n) with the last byte of their id; relationships as [:TYPE]
// followed by their properties, if any;
// paths as their elements joined by "-".
#pragma once

#include <fmt/format.h>

#include <string>

#include "query/exec/pipeline.h"

namespace velkor::query::testing {

inline std::string value_text(const RuntimeValue& v) {
  switch (v.kind()) {
    case RuntimeValue::Kind::Null: return "null";
    case RuntimeValue::Kind::Bool: return *v.get_if<bool>() ? "true" : "false";
    case RuntimeValue::Kind::Integer: return fmt::format("{}", *v.get_if<std::int64_t>());
    case RuntimeValue::Kind::Float: return fmt::format("{}f", *v.get_if<double>());
    case RuntimeValue::Kind::String: return fmt::format("'{}'", *v.get_if<std::string>());
    case RuntimeValue::Kind::List: {
      std::string s = "[";
      for (const auto& e : *v.get_if<ValueList>()) s += (s.size() > 1 ? ", " : "") + value_text(e);
      return s + "]";
    }
    case RuntimeValue::Kind::Map: {
      std::string s = "{";
      for (const auto& [k, e] : *v.get_if<ValueMap>()) {
        s += (s.size() > 1 ? ", " : "") + k + ": " + value_text(e);
      }
      return s + "}";
    }
    case RuntimeValue::Kind::Node: {
      const NodeValue* n = v.as_node();
      auto it = n->properties.find("name");
      if (it != n->properties.end()) {
        if (const auto* s = it->second.get_if<std::string>()) return "(" + *s + ")";
      }
      return fmt::format("(#{})", n->id.bytes()[15]);
    }
    case RuntimeValue::Kind::Rel: {
      const RelValue* r = v.as_rel();
      if (r->properties.empty()) return "[:" + r->edge_type + "]";
      return "[:" + r->edge_type + " " + value_text(RuntimeValue(r->properties)) + "]";
    }
    case RuntimeValue::Kind::Path: {
      std::string s;
      for (const auto& e : v.get_if<Path>()->elements) s += (s.empty() ? "" : "-") + value_text(e);
      return s;
    }
    default: return v.debug_string();
  }
}

inline std::string rows_text(const QueryOutput& out) {
  std::string s;
  for (const Row& row : out.rows) {
    if (!s.empty()) s += " | ";
    std::string r;
    for (const auto& c : out.columns) {
      const RuntimeValue* v = row.get(c);
      if (!r.empty()) r += ", ";
      r += c + "=" + (v ? value_text(*v) : "<unbound>");
    }
    s += r;
  }
  return s;
}

}  // namespace velkor::query::testing

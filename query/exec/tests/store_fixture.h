// A test graph committed through a writer session, and the switches that pick an executor: for the
// tests that run queries and reads over a real store rather than the in-memory fake.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "query/exec/tests/social_graph.h"
#include "storage/graph_store.h"
#include "storage/namespace/uri.h"

namespace velkor::query::testing {

inline core::PropertyValue stored(const RuntimeValue& v) {
  if (const auto* i = v.get_if<std::int64_t>()) return core::PropertyValue(*i);
  if (const auto* d = v.get_if<double>()) return core::PropertyValue(*d);
  if (const auto* s = v.get_if<std::string>()) return core::PropertyValue(*s);
  if (const auto* b = v.get_if<bool>()) return core::PropertyValue(*b);
  return core::PropertyValue();
}

inline core::PropertyMap stored(const ValueMap& m) {
  core::PropertyMap out;
  for (const auto& [k, v] : m) out.insert(k, stored(v));
  return out;
}

// Stages every node and edge of `g` (not committed).
inline void stage_graph(storage::GraphStore& s, const GraphSpec& g) {
  for (const auto& n : g.nodes) {
    ASSERT_TRUE(s.put_node(node_id(n.n), n.labels, stored(n.properties), 0).has_value());
  }
  for (const auto& e : g.edges) {
    ASSERT_TRUE(s.put_edge(e.type, node_id(e.src), node_id(e.dst), stored(e.properties), 0).has_value());
  }
}

inline storage::GraphStore open_session(const std::string& uri) {
  auto opened = storage::open_store_uri(uri);
  EXPECT_TRUE(opened.has_value()) << uri;
  auto s = storage::GraphStore::open(
      {.store = opened->store, .prefix = opened->paths.prefix, .namespace_name = opened->paths.namespace_});
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return std::move(*s);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The executors a read plan can run on, as the switches select them (read at every run).
struct Executor {
  const char* name;
  const char* factorize;
  const char* wcoj;
};
constexpr Executor kExecutors[] = {{"walker", "0", "0"}, {"factorised", "1", "0"}, {"multiway", "1", "1"}};

}  // namespace velkor::query::testing

// Test fixture, not an API: gives a namespace a declared schema so that constraint checks can
// be exercised. No public call declares a schema; the flush is the one step that writes a
// manifest carrying one, so the fixture commits a placeholder node of the undeclared label
// "Seed" (a flush of an empty memtable publishes nothing) and flushes with the schema.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "storage/graph_store.h"

namespace velkor::query::testing {

struct DeclaredProperty {
  std::string name;
  bool nullable = true;
  bool unique = false;
  core::DataType::Kind kind = core::DataType::Kind::Utf8;
};

inline core::LabelDef declared_label(std::string name, const std::vector<DeclaredProperty>& properties) {
  core::LabelDef def{std::move(name), {}};
  for (const auto& p : properties) {
    auto made = core::PropertyDef::from_repr(core::PropertyDefRepr{
        p.name, core::DataType{p.kind, 0}, p.nullable, p.unique, false});
    EXPECT_TRUE(made.has_value());
    def.properties.push_back(std::move(*made));
  }
  return def;
}

inline void declare_schema(storage::GraphStore& session, core::Schema schema) {
  std::array<uint8_t, 16> seed{};
  seed[0] = 0xff;
  ASSERT_TRUE(session.put_node(core::NodeId(seed), std::vector<std::string>{"Seed"}, {}, 0).has_value());
  ASSERT_TRUE(session.commit().has_value());
  auto flushed = session.flush(std::move(schema));
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
}

inline void declare_schema(storage::GraphStore& session, const std::vector<core::LabelDef>& labels) {
  core::Schema schema = session.manifest().schema;
  for (const auto& l : labels) schema.labels.insert_or_assign(l.name, l);
  declare_schema(session, std::move(schema));
}

}  // namespace velkor::query::testing

// Nodes read in part. A value read for some of its properties, or for its id alone, says so
// (`NodeValue::part`); reading from it what it does not hold fails; a path that is read and a
// write never keep one. No query reaches these guards today (the planner reads whole every node a
// path, a result or a write holds), so they are driven here through the units that make and check
// the mark: the next read that skips too much must fail loudly, not answer NULL or drop a property.
//
// The oracle is the node as the graph holds it. A value is honest when, saying it is whole, it
// holds exactly the node's labels and properties; read in part, it holds only what its part names,
// each as the node holds it, and all the node's labels where it says so.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "query/cost/planner_stats.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/ops/hop.h"
#include "query/exec/ops/used_variables.h"
#include "query/exec/snapshot_reader.h"
#include "query/exec/tests/eval_fixture.h"
#include "query/exec/tests/plan_fixture.h"
#include "query/exec/tests/store_fixture.h"
#include "query/exec/walker/walker.h"
#include "query/exec/writer/writer.h"
#include "query/optimize/driver.h"
#include "query/plan/lower.h"

namespace velkor::query::partial_nodes {
namespace {

using testing::node_id;

using testing::plan_of;

// The first plan node (depth first) that is an Expand `wanted` accepts.
const LogicalPlan* find_expand(const LogicalPlan& plan, const std::function<bool(const op::Expand&)>& wanted) {
  if (const auto* e = plan.get_if<op::Expand>(); e && wanted(*e)) return &plan;
  for (const LogicalPlan* c : plan.children()) {
    if (const LogicalPlan* found = find_expand(*c, wanted)) return found;
  }
  return nullptr;
}

// Runs `body` on a store holding the social graph: committed, then flushed.
void in_each_storage_state(const std::string& uri, const std::function<void(storage::GraphStore&)>& body) {
  storage::GraphStore session = testing::open_session(uri);
  testing::stage_graph(session, testing::social_graph());
  ASSERT_TRUE(session.commit().has_value());
  for (const char* stage : {"memtable", "flushed"}) {
    SCOPED_TRACE(stage);
    if (std::string_view(stage) == "flushed") {
      ASSERT_TRUE(session.flush().has_value());
    }
    body(session);
  }
}

// The social graph's node `id` as the graph holds it.
NodeValue graph_node(const core::NodeId& id) {
  testing::FakeGraph g = testing::social_fake_graph();
  auto n = g.lookup_node_any(id, std::nullopt);
  EXPECT_TRUE(n.has_value() && n->has_value());
  return n.has_value() && n->has_value() ? **n : NodeValue{};
}

// "" when `v` is honest about the social graph's node it names, else what it misrepresents.
std::string dishonesty(const NodeValue& v) {
  const NodeValue whole = graph_node(v.id);
  const std::string name = fmt::format("node #{}", v.id.bytes()[15]);
  if (v.whole()) {
    if (v.labels != whole.labels) return name + " says it is whole but its labels differ";
    if (v.properties != whole.properties) return name + " says it is whole but its properties differ";
    return "";
  }
  for (const auto& [key, value] : v.properties) {
    if (!v.part->holds(key)) return fmt::format("{} holds `{}`, which its part does not name", name, key);
    auto it = whole.properties.find(key);
    if (it == whole.properties.end() || !(it->second == value)) return fmt::format("{} holds a wrong `{}`", name, key);
  }
  for (const std::string& key : v.part->properties) {
    if (whole.properties.contains(key) && !v.properties.contains(key)) {
      return fmt::format("{} was read with `{}` but lacks it", name, key);
    }
  }
  if (v.holds_labels() ? v.labels != whole.labels
                       : !std::ranges::includes(whole.labels, v.labels)) {
    return name + " has labels the node does not";
  }
  return "";
}

// Every node value in `v` (through lists, maps and paths).
void each_node(const RuntimeValue& v, const std::function<void(const NodeValue&)>& f) {
  if (const NodeValue* n = v.as_node()) return f(*n);
  if (const auto* l = v.get_if<ValueList>()) {
    for (const auto& e : *l) each_node(e, f);
  } else if (const auto* m = v.get_if<ValueMap>()) {
    for (const auto& [k, e] : *m) each_node(e, f);
  } else if (const auto* p = v.get_if<Path>()) {
    for (const auto& e : p->elements) each_node(e, f);
  }
}

// Frank (Admin, Person; age, city, name) as the store holds him, and as a read by `projected`
// makes him.
storage::NodeView frank_view() {
  storage::NodeView view{.id = node_id(6), .labels = {"Admin", "Person"}, .properties = {}};
  view.properties = testing::stored(graph_node(node_id(6)).properties);
  return view;
}
NodeValue frank_read_by(const std::vector<std::string>& projected) { return node_value(frank_view(), projected); }
// Node `n` as a hop that leaves it unread binds it: its id and, where given, the target label.
NodeValue id_only(std::uint8_t n, std::optional<std::string> label = std::nullopt) {
  NodeValue v;
  v.id = node_id(n);
  if (label) v.labels.insert(*label);
  v.part = node_part_id_only();
  return v;
}

// A read by some properties makes a value that says so and holds only those; a read by none
// holds the labels alone; a read without a projection is whole. Directly, and through every read
// of the snapshot reader that takes a projection, from the memtable and from flushed tables.
TEST(PartialNodes, AProjectedReadSaysItIsPartial) {
  struct C {
    std::optional<std::vector<std::string>> projected;
    std::vector<std::string> holds;
    std::vector<std::string> lacks;
  };
  const C cases[] = {
      {std::nullopt, {"age", "city", "name"}, {}},
      {std::vector<std::string>{"name"}, {"name"}, {"age", "city"}},
      {std::vector<std::string>{}, {}, {"age", "city", "name"}},
      // A property the node lacks is still held: the read answers NULL for it rightly.
      {std::vector<std::string>{"age", "nickname"}, {"age", "nickname"}, {"city", "name"}},
  };
  auto check = [](const NodeValue& v, const C& c) {
    EXPECT_EQ(v.whole(), !c.projected) << v.id.to_string();
    EXPECT_TRUE(v.holds_labels());
    for (const auto& k : c.holds) EXPECT_TRUE(v.holds(k)) << k;
    for (const auto& k : c.lacks) EXPECT_FALSE(v.holds(k)) << k;
    EXPECT_EQ(dishonesty(v), "");
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.projected ? fmt::format("projected [{}]", fmt::join(*c.projected, ", ")) : "whole");
    check(node_value(frank_view(), c.projected), c);
  }

  in_each_storage_state("memory://partial-reads", [&](storage::GraphStore& session) {
    for (const C& c : cases) {
      SCOPED_TRACE(c.projected ? fmt::format("projected [{}]", fmt::join(*c.projected, ", ")) : "whole");
      SnapshotReader reader(session.snapshot());
      auto scanned = reader.scan_label("Admin", c.projected, {});
      ASSERT_TRUE(scanned.has_value());
      ASSERT_EQ(scanned->size(), 1u);
      check(scanned->front(), c);
      auto by_label = reader.lookup_node(node_id(6), "Person", c.projected);
      ASSERT_TRUE(by_label.has_value() && by_label->has_value());
      check(**by_label, c);
      auto any = reader.lookup_node_any(node_id(6), c.projected);
      ASSERT_TRUE(any.has_value() && any->has_value());
      check(**any, c);
      const core::NodeId ids[] = {node_id(6)};
      auto ascending = reader.lookup_nodes_ascending(ids, "Admin", c.projected);
      ASSERT_TRUE(ascending.has_value());
      ASSERT_EQ(ascending->size(), 1u);
      ASSERT_TRUE(ascending->front().has_value());
      check(*ascending->front(), c);
    }
  });
}

// Reading from a value what it was not read with fails with an internal error, for every way of
// reading a node (a label test as the planner writes it); what it holds reads as usual.
TEST(PartialNodes, ReadingWhatAPartialValueLacksFails) {
  Row row;
  row.bind("n", RuntimeValue(frank_read_by({"name"})));
  row.bind("m", RuntimeValue(id_only(6, "Person")));
  const std::string lacks = "runtime: internal error: {} of a node that was read without it";
  testing::run_cases(
      {
          {"n.name", "String(\"Frank\")"},
          {"n._id", "String(\"00000000-0000-0000-0000-000000000006\")"},
          {"n.age", fmt::format(fmt::runtime(lacks), "property `age`")},
          {"n.age IS NULL", fmt::format(fmt::runtime(lacks), "property `age`")},
          {"keys(n)", fmt::format(fmt::runtime(lacks), "the keys")},
          {"properties(n)", fmt::format(fmt::runtime(lacks), "the properties")},
          {"labels(n)", "List([String(\"Admin\"), String(\"Person\")])"},
          {"__label_eq(n, 'Admin')", "Bool(true)"},
          {"__label_eq(n, 'City')", "Bool(false)"},
          {"m._id", "String(\"00000000-0000-0000-0000-000000000006\")"},
          {"m.name", fmt::format(fmt::runtime(lacks), "property `name`")},
          {"labels(m)", fmt::format(fmt::runtime(lacks), "the labels")},
          {"__label_eq(m, 'Person')", "Bool(true)"},
          {"__label_eq(m, 'Admin')", fmt::format(fmt::runtime(lacks), "a label test")},
      },
      row);
}

// A hop that need not read its target (nothing reads it, and the schema says what every partner
// is) binds the partner by its id and the target label, and says so.
TEST(PartialNodes, AnUnreadTargetSaysItIsKnownByItsIdAlone) {
  testing::FakeGraph g = testing::social_fake_graph();
  g.declare("KNOWS", "Person", "Person");
  const LogicalPlan plan = plan_of("MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(b:Person) RETURN count(b) AS n");
  const LogicalPlan* node = find_expand(plan, [](const op::Expand&) { return true; });
  ASSERT_NE(node, nullptr);
  const op::Expand& o = *node->get_if<op::Expand>();
  ExecContext ctx;
  Params params;
  auto used = ops::used_variables(plan);
  walker::Walker w(g, params, used, ctx);
  ops::HopPartners partners(w, o);
  for (const bool last_hop : {true, false}) {
    SCOPED_TRACE(last_hop ? "last hop" : "going on");
    auto r = partners.read(node_id(2), last_hop);
    ASSERT_TRUE(r.has_value() && r->has_value() && (*r)->value.has_value());
    const NodeValue& b = *(*r)->value->as_node();
    ASSERT_EQ(g.node_reads, 0) << "the target was read: nothing here is known by its id alone";
    EXPECT_FALSE(b.whole());
    EXPECT_FALSE(b.holds("name"));
    EXPECT_FALSE(b.holds_labels());
    EXPECT_EQ(b.labels, LabelSet{"Person"});
    EXPECT_EQ(dishonesty(b), "");
  }
}

// A path that is read holds every node whole: `path_node` gives back the value the hop made only
// where that is the whole node, and reads any other whole, whatever the hop read its targets with.
// A hop made without the query's context counts its path as read.
TEST(PartialNodes, APathThatIsReadHoldsItsNodesWhole) {
  const LogicalPlan plan = plan_of("MATCH p = (a:Person {name: 'Alice'})-[:KNOWS*1..2]->(b) RETURN p");
  const LogicalPlan* node = find_expand(plan, [](const op::Expand& e) { return e.path_variable.has_value(); });
  ASSERT_NE(node, nullptr);
  struct Have {
    const char* what;
    std::optional<RuntimeValue> value;
  };
  const Have haves[] = {
      {"nothing", std::nullopt},
      {"its id", RuntimeValue(id_only(6))},
      {"its id and the target label", RuntimeValue(id_only(6, "Person"))},
      {"its name", RuntimeValue(frank_read_by({"name"}))},
      {"every property by name", RuntimeValue(frank_read_by({"age", "city", "name"}))},
      {"the whole node", RuntimeValue(graph_node(node_id(6)))},
  };
  for (const bool projected : {false, true}) {
    op::Expand o = *node->get_if<op::Expand>();
    if (projected) o.to_projected_properties = std::vector<std::string>{"name"};
    for (const Have& h : haves) {
      SCOPED_TRACE(fmt::format("{} target, having {}", projected ? "projected" : "whole", h.what));
      testing::FakeGraph g = testing::social_fake_graph();
      ops::HopPartners partners(g, o, false);
      auto got = partners.path_node(node_id(6), h.value ? &*h.value : nullptr);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_NE(got->as_node(), nullptr);
      EXPECT_TRUE(got->as_node()->whole());
      EXPECT_EQ(dishonesty(*got->as_node()), "");
    }
  }
}

// A shortest walk to a bound node read only for its length is searched from both ends and keeps
// the nodes on its way as their ids: they must say so.
TEST(PartialNodes, AWalkReadForItsLengthMarksTheNodesItKeepsByIdAlone) {
  const LogicalPlan plan = plan_of(
      "MATCH (a:Person {name: 'Alice'}), (b:Person {name: 'Eve'}) "
      "MATCH p = shortestPath((a)-[:KNOWS*1..10]-(b)) RETURN length(p) AS hops");
  const LogicalPlan* node = find_expand(plan, [](const op::Expand& e) { return e.shortest.has_value(); });
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->get_if<op::Expand>()->to_bound);
  testing::FakeGraph g = testing::social_fake_graph();
  ExecContext ctx;
  Params params;
  auto used = ops::used_variables(plan);
  walker::Walker w(g, params, used, ctx);
  auto rows = w.execute(*node);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  const RuntimeValue* p = rows->front().get("p");
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->get_if<Path>()->elements.size(), 7u);
  each_node(*p, [](const NodeValue& n) { EXPECT_EQ(dishonesty(n), ""); });
}

// A path that is read (returned, carried through WITH, collected, put in a map) holds no node read
// in part, on every executor, from the memtable and from flushed tables: the answers' nodes are whole.
TEST(PartialNodes, NoPathThatIsReadKeepsANodeReadInPart) {
  const char* queries[] = {
      "MATCH p = (a:Person {name: 'Alice'})-[:KNOWS*1..3]->(b) RETURN p",
      "MATCH p = (a:Person)-[:KNOWS]->(b:Person) WHERE b.age > 30 RETURN p",
      "MATCH p = (a:Person {name: 'Alice'})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN p, c.name AS c",
      "MATCH (a:Person {name: 'Alice'}), (b:Person {name: 'Eve'}) "
      "MATCH p = shortestPath((a)-[:KNOWS*1..10]-(b)) RETURN p",
      "MATCH (a:Person {name: 'Alice'}), (b:Person {name: 'Eve'}) "
      "MATCH p = allShortestPaths((a)-[:KNOWS*1..10]-(b)) RETURN p",
      "MATCH (a:Person {name: 'Alice'})-[:KNOWS]->(m) MATCH p = (m)-[:KNOWS*0..2]->(b) "
      "RETURN collect(p) AS ps",
      "MATCH p = (a:Person {name: 'Alice'})-[:KNOWS*1..2]->(b) WITH p, b WHERE b.age > 30 RETURN {path: p} AS m",
  };
  in_each_storage_state("memory://partial-paths", [&](storage::GraphStore& session) {
    for (const testing::Executor& e : testing::kExecutors) {
      SCOPED_TRACE(e.name);
      testing::ScopedEnv factorize("VELKOR_FACTORIZE", e.factorize);
      testing::ScopedEnv wcoj("VELKOR_WCOJ", e.wcoj);
      for (const char* q : queries) {
        SCOPED_TRACE(q);
        auto out = run_cypher(session, q, {});
        ASSERT_TRUE(out.has_value()) << out.error().message;
        ASSERT_FALSE(out->rows.empty());
        for (const Row& r : out->rows) {
          for (const auto& [name, v] : r) {
            each_node(v, [](const NodeValue& n) {
              EXPECT_TRUE(n.whole());
              EXPECT_EQ(dishonesty(n), "");
            });
          }
        }
      }
    }
  });
}

// A write never writes back a value read in part: staging one is refused, and SET and REMOVE
// first rebind it to the node read whole (or to what this run last staged of it).
TEST(PartialNodes, AWriteNeverWritesBackANodeReadInPart) {
  storage::GraphStore session = testing::open_session("memory://partial-writes");
  testing::stage_graph(session, testing::social_graph());
  ASSERT_TRUE(session.commit().has_value());
  ExecContext ctx;
  Params params;
  writer::WriteRun run{session, params, ctx, {}, nullptr, {}, {}, MemoryCharge(ctx)};

  for (const NodeValue& partial : {frank_read_by({"name"}), frank_read_by({"age", "city", "name"}), id_only(6)}) {
    auto staged = run.stage_node(partial, testing::stored(partial.properties));
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().to_string(), "runtime: internal error: a write of a node that was read without it");
  }
  EXPECT_EQ(session.pending_count(), 0u);
  EXPECT_TRUE(run.nodes.empty());

  // Not yet written by the run: read whole from the store.
  for (const NodeValue& partial : {frank_read_by({"name"}), id_only(6, "Person")}) {
    Row row;
    row.bind("n", RuntimeValue(partial));
    ASSERT_TRUE(run.refresh(row, "n").has_value());
    const NodeValue& n = *row.get("n")->as_node();
    EXPECT_TRUE(n.whole());
    EXPECT_EQ(dishonesty(n), "");
  }

  // Written by the run: rebound to what it staged, even where the value read in part holds
  // everything the staged version does.
  NodeValue staged = graph_node(node_id(6));
  staged.properties.insert_or_assign("age", RuntimeValue(std::int64_t{51}));
  ASSERT_TRUE(run.stage_node(staged, testing::stored(staged.properties)).has_value());
  NodeValue read_by_every_name = frank_read_by({"age", "city", "name"});
  read_by_every_name.properties = staged.properties;
  for (const NodeValue& partial : {frank_read_by({"name"}), read_by_every_name}) {
    Row row;
    row.bind("n", RuntimeValue(partial));
    ASSERT_TRUE(run.refresh(row, "n").has_value());
    const NodeValue& n = *row.get("n")->as_node();
    EXPECT_TRUE(n.whole());
    EXPECT_EQ(n.properties, staged.properties);
    EXPECT_EQ(n.labels, staged.labels);
  }
}

}  // namespace
}  // namespace velkor::query::partial_nodes

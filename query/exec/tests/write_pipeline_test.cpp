// Query writes end to end through `run_cypher` on memory:// and file:// namespaces: every write
// clause, what later reads see (same query, next query, after a flush, after a reopen), every
// storability and constraint error text, and what a failing write leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "query/exec/tests/result_text.h"
#include "query/exec/tests/schema_fixture.h"
#include "query/exec/tests/store_fixture.h"
#include "query/exec/writer/writer.h"
#include "storage/graph_store.h"
#include "storage/namespace/uri.h"

namespace velkor::query {
namespace {

using testing::open_session;
using testing::rows_text;


// Runs a query that must succeed and returns its rows as text.
std::string ok(storage::GraphStore& s, std::string_view q, const Params& params = {}) {
  auto out = run_cypher(s, q, params);
  EXPECT_TRUE(out.has_value()) << q << ": " << (out ? "" : out.error().message);
  return out ? rows_text(*out) : "<error>";
}

// Runs a query that must fail and returns the message.
std::string fails(storage::GraphStore& s, std::string_view q, const Params& params = {}) {
  auto out = run_cypher(s, q, params);
  EXPECT_FALSE(out.has_value()) << q << " returned " << (out ? rows_text(*out) : "");
  return out ? "<no error>" : out.error().message;
}

struct Step {
  const char* query;
  const char* expected;  // null: the rows are not looked at
};

class WriteQueries : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A parameterised test's name holds a '/', which must not become a subdirectory.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '_');
    dir_ = std::filesystem::temp_directory_path() / ("velkor_writes_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir_);
    const std::string kind = GetParam();
    uri_ = kind == "memory" ? "memory://writes-" + std::to_string(counter_++) : "file://" + dir_.string() + "?ns=w";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void run_steps(storage::GraphStore& s, std::initializer_list<Step> steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.query);
      const std::string got = ok(s, step.query);
      if (step.expected != nullptr) {
        EXPECT_EQ(got, step.expected);
      }
    }
  }

  std::filesystem::path dir_;
  std::string uri_;
  static inline int counter_ = 0;
};

TEST_P(WriteQueries, EveryClauseAndWhatLaterReadsSee) {
  auto s = open_session(uri_);
  run_steps(s, {
      {"CREATE (a:P {name: 'a', id: 1})-[:R {w: 5}]->(b:P {name: 'b', id: 2}) RETURN a, b", "a=(a), b=(b)"},
      // A read in the same query sees the query's own writes.
      {"CREATE (:P {name: 'c', id: 3}) WITH 1 AS x MATCH (n:P) RETURN count(n) AS c", "c=3"},
      {"MATCH (n:P) RETURN n.name AS name ORDER BY name", "name='a' | name='b' | name='c'"},
      {"MATCH (n:P {name: 'a'}) SET n.age = 40, n.next = n.age + 1 RETURN n.age AS age, n.next AS next",
       "age=40, next=41"},
      {"MATCH (n:P) WHERE n.name = 'a' RETURN n.age AS age", "age=40"},
      {"MATCH (n:P {name: 'b'}) SET n:Q RETURN labels(n) AS l", "l=['P', 'Q']"},
      {"MATCH (n:Q) RETURN n.name AS name", "name='b'"},
      {"MATCH (n:P {name: 'a'}) REMOVE n.age, n.next RETURN n.age AS age", "age=null"},
      {"MATCH (n:P {name: 'b'}) REMOVE n:Q RETURN labels(n) AS l", "l=['P']"},
      {"MATCH (n:Q) RETURN count(n) AS c", "c=0"},
      {"MATCH (:P {name: 'a'})-[r:R]->() SET r.w = r.w + 1 RETURN r.w AS w", "w=6"},
      {"MATCH (:P {name: 'a'})-[r:R]->() REMOVE r.w RETURN r AS r", "r=[:R]"},
      {"MATCH (:P {name: 'a'})-[r:R]->() SET r.w = 5 RETURN r AS r", "r=[:R {w: 5}]"},
      // MERGE: a match gets ON MATCH, no match creates once; a later row finds the staged node.
      {"MERGE (n:P {name: 'a'}) ON MATCH SET n.seen = true ON CREATE SET n.seen = false RETURN n.seen AS s",
       "s=true"},
      {"UNWIND [1, 2] AS i MERGE (n:P {name: 'd'}) ON CREATE SET n.made = i ON MATCH SET n.hit = i "
       "RETURN n.made AS made, n.hit AS hit",
       "made=1, hit=null | made=1, hit=2"},
      {"MATCH (n:P {name: 'd'}) RETURN count(n) AS c", "c=1"},
      // A relationship MERGE matches the stored edge and keeps its properties.
      {"MATCH (a:P {name: 'a'}), (b:P {name: 'b'}) MERGE (a)-[r:R]->(b) RETURN r AS r", "r=[:R {w: 5}]"},
      {"MATCH (a:P {name: 'a'}), (b:P {name: 'b'}) MERGE (a)-[r:R {w: 5}]->(b) RETURN r.w AS w", "w=5"},
      {"MATCH (a:P {name: 'c'}), (b:P {name: 'd'}) MERGE (a)-[r:R {w: 1}]->(b) RETURN r AS r", "r=[:R {w: 1}]"},
      {"MATCH ()-[r:R]->() RETURN count(r) AS c", "c=2"},
      {"MATCH (:P {name: 'c'})-[r:R]->() DELETE r RETURN r.w AS w", "w=1"},
      {"MATCH ()-[r:R]->() RETURN count(r) AS c", "c=1"},
      // Plain DELETE of a node leaves its relationships; DETACH DELETE removes them.
      {"MATCH (n:P {name: 'c'}) DELETE n RETURN n.name AS name", "name='c'"},
      {"MATCH (n:P {name: 'a'}) DETACH DELETE n", "n=(a)"},
      {"MATCH (n:P) RETURN n.name AS name ORDER BY name", "name='b' | name='d'"},
      {"MATCH ()-[r:R]->() RETURN count(r) AS c", "c=0"},
      // Integer arithmetic wraps; CREATE with an explicit _id replaces the stored node.
      {"CREATE (n:W {v: 9223372036854775807 + 1}) RETURN n.v AS v", "v=-9223372036854775808"},
      {"CREATE (:X {_id: '00000000-0000-7000-8000-000000000001', a: 1})", "__anon0=(#1)"},
      {"CREATE (:X {_id: '00000000-0000-7000-8000-000000000001', b: 2})", "__anon0=(#1)"},
      {"MATCH (n:X) RETURN n.a AS a, n.b AS b", "a=null, b=2"},
  });
  // Across a flush and a reopen.
  ASSERT_TRUE(s.flush().has_value());
  run_steps(s, {
      {"MATCH (b:P {name: 'b'}), (d:P {name: 'd'}) CREATE (d)-[:R {w: 9}]->(b) RETURN 1 AS one", "one=1"},
  });
  ASSERT_TRUE(s.flush().has_value());
  run_steps(s, {
      // After the flush the edge lives in an edge table: MERGE still sees its stored properties
      // and does not write it again with only the pattern's.
      {"MATCH (d:P {name: 'd'}), (b:P {name: 'b'}) MERGE (d)-[r:R]->(b) RETURN r AS r", "r=[:R {w: 9}]"},
      {"MATCH (:P {name: 'd'})-[r:R]->() RETURN r AS r", "r=[:R {w: 9}]"},
      {"MATCH (n:P {name: 'd'}) SET n.after = 'flush' RETURN n.after AS a", "a='flush'"},
  });
  if (std::string(GetParam()) == "file") {
    s = open_session(uri_);
    run_steps(s, {
        {"MATCH (n:P) RETURN n.name AS name, n.after AS after ORDER BY name",
         "name='b', after=null | name='d', after='flush'"},
        {"MATCH (:P {name: 'd'})-[r:R]->(b) RETURN b.name AS b, r.w AS w", "b='b', w=9"},
    });
  }
}

TEST_P(WriteQueries, RowsChangingOneNodeAllCount) {
  auto s = open_session(uri_);
  run_steps(s, {
      {"CREATE (:P {id: 1, c: 0, tags: []}), (:Q), (:Q)", nullptr},
      {"MATCH (n:P {id: 1}), (x:Q) SET n.c = n.c + 1", nullptr},
      {"MATCH (n:P {id: 1}) RETURN n.c AS c", "c=2"},
      // A REMOVE on one row and a SET on the next: the SET starts from the removed state.
      {"MATCH (n:P {id: 1}), (x:Q) REMOVE n.tags SET n.c = n.c + 10", nullptr},
      {"MATCH (n:P {id: 1}) RETURN n.c AS c, n.tags AS tags", "c=22, tags=null"},
  });
}

TEST_P(WriteQueries, DetachDeleteFindsTypesStagedInTheSameQuery) {
  auto s = open_session(uri_);
  auto out = run_cypher(s, "CREATE (a:T {name: 'a'})-[:ONLY_STAGED]->(b:T {name: 'b'}) WITH a, b "
                           "DETACH DELETE a RETURN b", {});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const core::NodeId b = out->rows.front().get("b")->as_node()->id;
  auto edges = session_reader(s)->edges(b, "ONLY_STAGED", EdgeDirection::Incoming, true);
  ASSERT_TRUE(edges.has_value());
  EXPECT_TRUE(edges->empty());
  EXPECT_EQ(ok(s, "MATCH (n:T) RETURN n.name AS name"), "name='b'");
}

TEST_P(WriteQueries, FailingWriteLeavesNothingOfItselfAndKeepsCallerStaging) {
  auto s = open_session(uri_);
  EXPECT_EQ(ok(s, "CREATE (:P {name: 'kept'})"), "__anon0=(kept)");
  // A mutation staged by the caller before the query.
  std::array<uint8_t, 16> raw{};
  raw[15] = 7;
  const core::NodeId staged_id(raw);
  ASSERT_TRUE(s.put_node(staged_id, std::vector<std::string>{"S"}, {{"v", core::PropertyValue(int64_t{1})}}, 0)
                  .has_value());
  const std::uint64_t before = s.manifest().version;
  EXPECT_EQ(fails(s, "UNWIND [1, 2, 'x'] AS i CREATE (:P {name: 'new', id: i}) WITH i DELETE i"),
            "Cypher execution error: runtime: DELETE target must be a Node, Relationship or NULL, got INTEGER");
  EXPECT_EQ(s.manifest().version, before);
  EXPECT_EQ(s.pending_count(), 1u);
  // The next successful query commits the caller's mutation with its own.
  EXPECT_EQ(ok(s, "CREATE (:P {name: 'next'})"), "__anon0=(next)");
  EXPECT_TRUE(s.pending_count() == 0u);
  EXPECT_EQ(ok(s, "MATCH (n:P) RETURN n.name AS name ORDER BY name"), "name='kept' | name='next'");
  EXPECT_EQ(ok(s, "MATCH (n:S) RETURN n.v AS v"), "v=1");
}

struct ErrorCase {
  const char* query;
  const char* message;
};

TEST_P(WriteQueries, StorabilityAndShapeErrors) {
  auto s = open_session(uri_);
  EXPECT_EQ(ok(s, "CREATE (:P {name: 'a'})-[:R]->(:P {name: 'b'})"), "__anon0=(a), __anon1=(b)");
  const ErrorCase cases[] = {
      {"MATCH (a:P {name: 'a'}) CREATE (:Z {l: [1, a]})",
       "runtime: property value at `[1, a]` is NODE — only scalars, lists, and string-keyed maps are storable"},
      {"MATCH p = (:P {name: 'a'})-[:R]->() CREATE (:Z {m: {k: [p]}})",
       "runtime: property value at `{k: [p]}` is PATH — only scalars, lists, and string-keyed maps are storable"},
      {"MATCH (:P {name: 'a'})-[r:R]->() SET r.x = r",
       "runtime: property value at `r` is RELATIONSHIP — only scalars, lists, and string-keyed maps are storable"},
      {"CREATE (n:Z $nothing)", "runtime: properties spread expects a MAP, got NULL"},
      {"CREATE (n:Z $bad_id)", "EvalError: invalid NodeId `nope`: "},
      {"CREATE (:Z)-[:R $with_id]->(:Z)", "runtime: _id is not valid on a relationship CREATE"},
      // MERGE's `_id` that names no id matches no node; the CREATE it falls to refuses it.
      {"MERGE (n:P {_id: 'nope'})", "EvalError: invalid NodeId `nope`: "},
      {"MERGE (n:P {_id: null, name: 'a'})", "EvalError: NodeId must be a UUID string or Node, got NULL"},
      {"MATCH (a:P {name: 'a'}) DELETE a.name",
       "runtime: DELETE target must be a Node, Relationship or NULL, got STRING"},
      {"OPTIONAL MATCH (m:Nope) REMOVE m.p", "runtime: REMOVE target `m` must be a Node or Relationship, got Some(Null)"},
      {"OPTIONAL MATCH (m:Nope) REMOVE m:A", "runtime: REMOVE m:Label target must be a Node, got Some(Null)"},
      {"OPTIONAL MATCH (m:Nope) SET m.p = 1", "runtime: SET target `m` must be a Node or Relationship, got NULL"},
      {"OPTIONAL MATCH (m:Nope) SET m:A", "runtime: SET m:Label target must be a Node, got Some(Null)"},
      {"MATCH (n:P) SET n = {a: 1}", "runtime: SET n = {...} / += {...} land (use SET prop = value forms)"},
      {"MATCH (n:P) SET n += {a: 1}", "runtime: SET n = {...} / += {...} land (use SET prop = value forms)"},
      {"OPTIONAL MATCH (m:Nope) CREATE (m)-[:R]->(:Z)",
       "runtime: CREATE/MERGE source/target `m` must be a Node, got NULL"},
      {"UNWIND 5 AS x CREATE (:Z)", "runtime: UNWIND requires a list; got INTEGER"},
  };
  Params params;
  params.emplace("nothing", RuntimeValue());
  params.emplace("bad_id", RuntimeValue(ValueMap{{"_id", RuntimeValue("nope")}}));
  params.emplace("with_id", RuntimeValue(ValueMap{{"_id", RuntimeValue("00000000-0000-7000-8000-000000000001")}}));
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string message = fails(s, c.query, params);
    EXPECT_EQ(message.rfind("Cypher execution error: " + std::string(c.message), 0), 0u) << message;
  }
  EXPECT_TRUE(s.pending_count() == 0u);
  EXPECT_EQ(ok(s, "MATCH (n) RETURN count(n) AS c"), "c=2");
}

TEST_P(WriteQueries, ConstraintErrors) {
  auto s = open_session(uri_);
  testing::declare_schema(
      s, {testing::declared_label("Person", {{"email", false, true},
                                             {"id", true, true, core::DataType::Kind::Int64},
                                             {"nick", true, false}})});
  const Step setup[] = {
      {"CREATE (:Person {email: 'x', id: 1}), (:Person {email: 'z', id: 2})", nullptr},
      {"CREATE (:Other {email: 'x'}), (:Other2 {email: 'w'}), (:Other3 {name: 'o'})", nullptr},
      // Setting a unique property to the value the node holds itself is no violation.
      {"MATCH (n:Person {email: 'z'}) SET n.email = 'z' RETURN n.email AS e", "e='z'"},
      // A label with only nullable declarations never fails the not-null check.
      {"MATCH (n:Other2) SET n:Person RETURN labels(n) AS l", "l=['Other2', 'Person']"},
  };
  for (const Step& step : setup) {
    SCOPED_TRACE(step.query);
    const std::string got = ok(s, step.query);
    if (step.expected != nullptr) {
        EXPECT_EQ(got, step.expected);
      }
  }
  const ErrorCase cases[] = {
      {"CREATE (:Person)", "Person.email is declared NOT NULL but is missing (not-null constraint)"},
      {"CREATE (:Person:Extra {email: null})", "Person.email is declared NOT NULL but was set to null (not-null constraint)"},
      {"CREATE (:Person {email: 'x'})", "Person.email = Str(\"x\") already exists (unique constraint)"},
      // Two nodes of one query: the second probe finds the first through the pending writes.
      {"UNWIND ['p', 'q'] AS e CREATE (:Person {email: e, id: 7})", "Person.id = I64(7) already exists (unique constraint)"},
      {"MATCH (n:Person {email: 'z'}) SET n.email = 'x'",
       "Person.email = Str(\"x\") already held by another node (unique constraint)"},
      {"MATCH (n:Person {email: 'z'}) SET n.email = null",
       "Person.email is declared NOT NULL and cannot be set to null (not-null constraint)"},
      {"MATCH (n:Person {email: 'z'}) REMOVE n.email",
       "Person.email is declared NOT NULL and cannot be removed (not-null constraint)"},
      // A new label that declares a unique property probes it like CREATE does.
      {"MATCH (o:Other) SET o:Person", "Person.email = Str(\"x\") already held by another node (unique constraint)"},
      {"MATCH (o:Other3) SET o:Person", "Person.email is declared NOT NULL but is missing (not-null constraint)"},
      {"MERGE (n:Person {nick: 'new'})", "Person.email is declared NOT NULL but is missing (not-null constraint)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(fails(s, c.query), "Cypher execution error: constraint violation: " + std::string(c.message));
  }
  // The integer 1 is no holder of the float 1.0.
  EXPECT_EQ(ok(s, "CREATE (:Person {email: 'f', id: 1.0}) RETURN 1 AS one"), "one=1");
  EXPECT_EQ(ok(s, "MATCH (n:Person) RETURN count(n) AS c"), "c=4");
}

INSTANTIATE_TEST_SUITE_P(Stores, WriteQueries, ::testing::Values("memory", "file"));

TEST(WriteValues, RoundTripNamesTheProperty) {
  ValueMap props{{"a", RuntimeValue(std::int64_t{1})}, {"n", RuntimeValue(NodeValue{})}};
  auto out = writer::check_round_trip(props);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(),
            "runtime: property `n` cannot round-trip: NODE is not storable (only scalars, lists, and string-keyed "
            "maps round-trip)");
  auto empty = writer::check_storable(RuntimeValue(ValueList{}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->debug_string(), "List([])");
}

}  // namespace
}  // namespace velkor::query

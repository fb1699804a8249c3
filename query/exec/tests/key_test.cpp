// Key texts: the readable order of grouping and DISTINCT, and no collisions between unequal
// values. Also the stable merge sort that row orders use.
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "query/exec/key.h"
#include "query/exec/row.h"
#include "query/exec/sort.h"
#include "query/exec/tests/eval_fixture.h"

namespace velkor::query {
namespace {

using testing::id_of;

using testing::kId1;
using testing::kId2;

// The readable text loses detail on purpose to stay short: floats keep ten decimals, so 1e-11
// reads as zero, bytes and vectors show only their length, and a node shows only its id. Map
// entries come out by name, so a map written with b first still reads `{a:i:1,b:i:2}`.
TEST(KeyText, ReadablePartOfEveryKind) {
  const std::vector<std::pair<RuntimeValue, std::string>> cases = {
      {RuntimeValue(), "<null>"},
      {RuntimeValue(true), "true"},
      {RuntimeValue::integer(-5), "i:-5"},
      {RuntimeValue(1.0), "f:1.0000000000"},
      {RuntimeValue(0.1 + 0.2), "f:0.3000000000"},
      {RuntimeValue(1e-11), "f:0.0000000000"},
      {RuntimeValue(-0.0), "f:-0.0000000000"},
      {RuntimeValue(1e20), "f:100000000000000000000.0000000000"},
      {RuntimeValue(std::nan("")), "f:NaN"},
      {RuntimeValue(-std::nan("")), "f:NaN"},
      {RuntimeValue(-INFINITY), "f:-inf"},
      {RuntimeValue("x,y"), "s:x,y"},
      {RuntimeValue(ValueList{RuntimeValue("a"), RuntimeValue("b")}), "[s:a,s:b]"},
      {RuntimeValue(ValueList{}), "[]"},
      {RuntimeValue(ValueMap{{"b", RuntimeValue::integer(2)}, {"a", RuntimeValue::integer(1)}}),
       "{a:i:1,b:i:2}"},
      {RuntimeValue(ValueMap{}), "{}"},
      {RuntimeValue(NodeValue{id_of(1), {"A"}, {}}), "n:" + kId1},
      {RuntimeValue(RelValue{"R", id_of(1), id_of(2), {}}), "r:R:" + kId1 + "->" + kId2},
      {RuntimeValue(core::Date{-1}), "d:-1"},
      {RuntimeValue(core::DateTime{5}), "dt:5"},
      {RuntimeValue(Bytes{1, 2, 3}), "b:3"},
      {RuntimeValue(FloatVector{1, 2}), "v:2"},
      {RuntimeValue(Path{{RuntimeValue(NodeValue{id_of(1), {}, {}}),
                          RuntimeValue(RelValue{"R", id_of(1), id_of(2), {}}),
                          RuntimeValue(NodeValue{id_of(2), {}, {}})}}),
       "p:[n:" + kId1 + ",r:R:" + kId1 + "->" + kId2 + ",n:" + kId2 + "]"},
      {RuntimeValue(Path{}), "p:[]"},
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(readable_key_text(v), text);
    // The full key starts with the readable part, then the NUL separator.
    EXPECT_EQ(v.key_string().substr(0, text.size() + 1), text + '\0');
  }
}

// Grouping equality is stricter than numeric equality: integer 1 and float 1.0 are two groups, and
// so are 0.0 and -0.0 as plain floats, while inside a float vector the two zeros fall together.
// NaNs form one group whatever their sign. Nodes match by id alone, and a relationship's
// properties do not count.
TEST(KeyText, GroupsAreEqualityClasses) {
  struct Case {
    RuntimeValue a, b;
    bool same;
  };
  // Several pairs share one readable text, so only the exact part can part them. The list holding
  // the single text `a,s:b` and the list of `a` and `b` both read `[s:a,s:b]`, and two byte
  // strings of length three both read `b:3`.
  const std::vector<Case> cases = {
      {RuntimeValue::integer(1), RuntimeValue(1.0), false},
      {RuntimeValue(0.1 + 0.2), RuntimeValue(0.3), false},
      {RuntimeValue(1e-11), RuntimeValue(0.0), false},
      {RuntimeValue(0.0), RuntimeValue(-0.0), false},
      {RuntimeValue(std::nan("")), RuntimeValue(-std::nan("")), true},
      {RuntimeValue(Bytes{1, 2, 3}), RuntimeValue(Bytes{1, 2, 4}), false},
      {RuntimeValue(Bytes{1, 2, 3}), RuntimeValue(Bytes{1, 2, 3}), true},
      {RuntimeValue(FloatVector{1, 2}), RuntimeValue(FloatVector{1, 3}), false},
      {RuntimeValue(FloatVector{0.0f}), RuntimeValue(FloatVector{-0.0f}), true},
      {RuntimeValue(ValueList{RuntimeValue("a,s:b")}),
       RuntimeValue(ValueList{RuntimeValue("a"), RuntimeValue("b")}), false},
      {RuntimeValue(ValueMap{{"a", RuntimeValue("x,b:s:y")}}),
       RuntimeValue(ValueMap{{"a", RuntimeValue("x")}, {"b", RuntimeValue("y")}}), false},
      {RuntimeValue(std::string("a\0b", 3)), RuntimeValue(std::string("a\x01", 2)), false},
      {RuntimeValue(NodeValue{id_of(1), {"A"}, {}}), RuntimeValue(NodeValue{id_of(1), {}, {}}), true},
      {RuntimeValue(RelValue{"R", id_of(1), id_of(2), {{"w", RuntimeValue::integer(1)}}}),
       RuntimeValue(RelValue{"R", id_of(1), id_of(2), {}}), true},
      {RuntimeValue(RelValue{"R:x", id_of(1), id_of(2), {}}),
       RuntimeValue(RelValue{"R", id_of(1), id_of(2), {}}), false},
  };
  // The exact part alone, which finds a row's group, draws the same line.
  auto exact = [](const RuntimeValue& v) {
    std::string out;
    v.append_exact_key(out);
    return out;
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].a.key_string() == cases[i].b.key_string(), cases[i].same);
    // Checked apart from the full key because a difference in the readable part would hide a
    // collision here: integer 1 and float 1.0 already differ as `i:1` and `f:1.0000000000`.
    EXPECT_EQ(exact(cases[i].a) == exact(cases[i].b), cases[i].same);
  }
}

// The separator makes this delicate. If a text's own NUL went into the key unchanged, `s:a` and
// `s:a` plus NUL would agree up to and including the separator, and the bytes of the exact part
// would then decide their order.
TEST(KeyText, OrderFollowsTheReadableText) {
  // Pairs whose readable texts differ order as those texts, including a prefix pair and a text
  // holding NUL and 0x01 bytes.
  const std::vector<RuntimeValue> values = {
      RuntimeValue("a"), RuntimeValue("ab"), RuntimeValue(std::string("a\0", 2)),
      RuntimeValue(std::string("a\x01", 2)), RuntimeValue(std::string("a\x02", 2)),
      RuntimeValue::integer(10), RuntimeValue::integer(9), RuntimeValue(),
      RuntimeValue(ValueList{RuntimeValue::integer(1)}),
      RuntimeValue(ValueList{RuntimeValue::integer(1), RuntimeValue::integer(2)}),
      RuntimeValue(Bytes{9}), RuntimeValue(Bytes{1, 1})};
  for (const auto& a : values) {
    for (const auto& b : values) {
      std::string ta = readable_key_text(a), tb = readable_key_text(b);
      // Equal texts leave the order to the exact part, which this test does not pin; this also
      // skips each value against itself.
      if (ta == tb) continue;
      SCOPED_TRACE(a.debug_string() + " vs " + b.debug_string());
      // The order is that of text, not of numbers: `i:10` comes before `i:9`, and `[i:1,i:2]`
      // before `[i:1]` because a comma sorts below a closing bracket.
      EXPECT_EQ(ta < tb, a.key_string() < b.key_string());
    }
  }
}

TEST(KeyText, Rows) {
  // With no bindings both parts are empty and only the separator is left.
  EXPECT_EQ(Row().key_string(), std::string(1, '\0'));
  Row r;
  r.bind("n", RuntimeValue::integer(1));
  r.bind("m", RuntimeValue("x"));
  std::string k = r.key_string();
  // The names were bound as n, then m, yet m comes first, so the key does not depend on binding
  // order. Cutting at the first NUL works because neither value holds one.
  EXPECT_EQ(k.substr(0, k.find('\0')), "m=s:x;n=i:1;");
  // Names and values that would run together in the readable text stay apart.
  Row a{{"a", RuntimeValue("x;b=s:y")}};
  Row b{{"a", RuntimeValue("x")}, {"b", RuntimeValue("y")}};
  // Both rows read `a=s:x;b=s:y;`, so the exact part has to tell them apart.
  EXPECT_NE(a.key_string(), b.key_string());
}

TEST(NodeIdFromValue, Conversions) {
  // Upper-case hex digits are accepted: the final A is 10.
  auto upper = node_id_from_value(RuntimeValue("00000000-0000-0000-0000-00000000000A"), Span{1, 2});
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, id_of(10));
  EXPECT_EQ(*node_id_from_value(RuntimeValue(NodeValue{id_of(3), {}, {}}), Span{}), id_of(3));
  auto bad = node_id_from_value(RuntimeValue("nope"), Span{1, 2});
  ASSERT_FALSE(bad.has_value());
  // Only the two ends of the message are pinned; the parser's own reason stands between them.
  EXPECT_TRUE(bad.error().to_string().starts_with("EvalError: invalid NodeId `nope`: "));
  EXPECT_TRUE(bad.error().to_string().ends_with(" at [1..2)"));
  EXPECT_EQ(node_id_from_value(RuntimeValue::integer(1), Span{1, 2}).error().to_string(),
            "EvalError: NodeId must be a UUID string or Node, got INTEGER at [1..2)");
  // NULL is refused like any other wrong type; it does not pass through as a NULL result.
  EXPECT_EQ(node_id_from_value(RuntimeValue(), Span{1, 2}).error().to_string(),
            "EvalError: NodeId must be a UUID string or Node, got NULL at [1..2)");
}

TEST(StableMergeSort, StableAndSafeWithAnyComparator) {
  std::vector<std::pair<int, int>> v;
  // The first number is the sort key and the second the original position, so key 0 holds
  // positions 0, 7, 14 and so on, which must still rise after the sort.
  for (int i = 0; i < 100; ++i) v.push_back({i % 7, i});
  stable_merge_sort(v, [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < v.size(); ++i) {
    ASSERT_TRUE(v[i - 1].first < v[i].first ||
                (v[i - 1].first == v[i].first && v[i - 1].second < v[i].second));
  }
  // A comparator that answers at random still yields a permutation of the input.
  std::mt19937 rng(7);
  std::vector<int> w(1000);
  for (int i = 0; i < 1000; ++i) w[i] = i;
  // This breaks the strict weak ordering that std::sort demands, where the behaviour would be
  // undefined. The order that comes out means nothing here; only the set of elements counts.
  stable_merge_sort(w, [&](int, int) { return rng() % 2 == 0; });
  // A sound comparator puts the numbers back in order, so a lost or doubled element shows up as a
  // mismatch at some index.
  std::sort(w.begin(), w.end());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(w[i], i);
}

}  // namespace
}  // namespace velkor::query

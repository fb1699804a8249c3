// Statistics of long texts and byte strings hold bounds, not values of the table (a cut minimum,
// a raised maximum, or none). A predicate tested against them must never rule out a table that
// holds a matching value, and must still rule out what lies clearly outside.
#include <gtest/gtest.h>

#include <string>

#include "storage/sst/predicates.h"

namespace velkor::storage {
namespace {

using P = PropertyPredicate;
using core::PropertyValue;

// Texts here are sized from this limit so that they land exactly at it, one byte past it, or well
// past it, where a bound has to be cut.
constexpr size_t kMax = StatScalar::kMaxBoundBytes;

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The column statistics the flush keeps for these values.
PropertyColumnStats bounded_stats(const std::vector<StatScalar>& values) {
  // The column name must equal the "x" used by the predicates, since statistics of another
  // property rule nothing out.
  PropertyColumnStats s{"x", 0, std::nullopt, std::nullopt, std::nullopt};
  bool max_unknown = false;
  for (const StatScalar& v : values) {
    StatScalar low = StatScalar::lower_bound(v);
    // Taking the least of the lower bounds, not of the values, keeps the minimum at or below every
    // value even when it was cut.
    if (!s.min || StatScalar::less_than(low, *s.min)) s.min = low;
    auto high = StatScalar::upper_bound(v);
    // One value without an upper bound leaves the whole column without a maximum. With "\x01" and
    // a run of 0xff, keeping the bound of "\x01" would wrongly exclude the run from a greater-than
    // test.
    if (!high) max_unknown = true;
    if (high && (!s.max || StatScalar::less_than(*s.max, *high))) s.max = high;
  }
  // This has to wait until the loop ends, because a later value that does have a bound would set
  // the maximum again.
  if (max_unknown) s.max.reset();
  return s;
}

// Gives the form that matches() takes. Any kind other than Binary becomes a string, so pass only
// text or binary scalars.
PropertyValue stored(const StatScalar& v) {
  if (v.kind() == StatScalar::Kind::Binary) {
    std::string_view b = v.as_bytes();
    return PropertyValue(std::vector<uint8_t>(b.begin(), b.end()));
  }
  return PropertyValue(std::string(v.as_bytes()));
}

// Operands around every value and bound: each itself, its bounds, and neighbours one shorter
// and one longer, so equality with a cut bound (a value the table does not hold) is tried.
std::vector<StatScalar> operands_near(const std::vector<StatScalar>& values, const PropertyColumnStats& s) {
  std::vector<StatScalar> pool = values;
  if (s.min) pool.push_back(*s.min);
  if (s.max) pool.push_back(*s.max);
  for (const StatScalar& v : values) {
    pool.push_back(StatScalar::lower_bound(v));
    if (auto h = StatScalar::upper_bound(v)) pool.push_back(*h);
  }
  std::vector<StatScalar> out;
  for (const StatScalar& v : pool) {
    std::string b(v.as_bytes());
    // For "m" this gives "m", "ma", "m\x7f" and the empty string. Dropping a byte may split a
    // multi-byte character, so a text operand need not be valid UTF-8.
    std::vector<std::string> near = {b, b + "a", b + "\x7f", b.substr(0, b.empty() ? 0 : b.size() - 1)};
    for (const std::string& n : near) {
      // The operand keeps the kind of its source. A different kind would be incomparable, and the
      // statistics would then answer yes without their bounds being tried.
      if (v.kind() == StatScalar::Kind::Binary) {
        out.push_back(StatScalar::binary(std::vector<uint8_t>(n.begin(), n.end())));
      } else {
        out.push_back(StatScalar::utf8(n));
      }
    }
  }
  return out;
}

// matches() on the real values serves as the oracle: if any value matches, the statistics must say
// yes. A yes without a match is not checked here; the next test covers exclusion.
TEST(PredicatesOnBounds, NeverRuleOutATableHoldingAMatch) {
  auto text = [](std::string s) { return StatScalar::utf8(std::move(s)); };
  auto bytes = [](std::string s) { return StatScalar::binary(std::vector<uint8_t>(s.begin(), s.end())); };
  const std::string a = repeat("a", kMax * 3);
  struct Row {
    const char* name;
    std::vector<StatScalar> values;
  };
  // Neither byte 0xff nor the last code point, F4 8F BF BF, has a successor, so a long run of them
  // cannot be cut and then raised. Those two rows exercise a column without a maximum.
  Row rows[] = {
      {"one long text", {text(a)}},
      {"long text and its own prefix", {text(a.substr(0, kMax)), text(a)}},
      {"long texts sharing the cut prefix", {text(a + "b"), text(a + "c"), text(a.substr(0, kMax + 1))}},
      {"short and long texts", {text("m"), text(repeat("z", 200)), text("n")}},
      {"long minimum, short exact maximum", {text(a), text("b")}},
      {"short exact minimum, long maximum", {text(""), text(a)}},
      {"multi-byte characters", {text(repeat("\xC3\xA9", 100)), text(repeat("\xE2\x82\xAC", 70))}},
      {"long bytes", {bytes(repeat("\x10", 300)), bytes("\x10")}},
      {"bytes with no short upper bound", {bytes("\x01"), bytes(repeat("\xff", 100))}},
      {"text with no short upper bound", {text("a"), text(repeat("\xF4\x8F\xBF\xBF", 30))}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const PropertyColumnStats s = bounded_stats(r.values);
    for (const StatScalar& op : operands_near(r.values, s)) {
      for (const P& pred : {P::eq("x", op), P::lt("x", op), P::le("x", op), P::gt("x", op), P::ge("x", op),
                            P::in("x", {op, StatScalar::lower_bound(op)})}) {
        bool any = false;
        for (const StatScalar& v : r.values) {
          PropertyValue pv = stored(v);
          any = any || pred.matches(&pv);
        }
        if (any) {
          SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(pred.kind()) << " operand of "
                                          << op.as_bytes().size() << " bytes");
          EXPECT_TRUE(pred.may_match_stats(s));
        }
      }
    }
  }
}

TEST(PredicatesOnBounds, StillRuleOutWhatLiesOutside) {
  const PropertyColumnStats s = bounded_stats({StatScalar::utf8(repeat("k", 500)), StatScalar::utf8(repeat("m", 500))});
  // Confirms that the 500-byte minimum really was cut; against exact bounds the rows below would
  // prove nothing about cutting.
  ASSERT_EQ(s.min->as_bytes().size(), kMax);
  struct Row {
    const char* name;
    P pred;
    bool want;
  };
  // The raised maximum lies above 600 times "m" and below "n". The last row therefore expects true
  // although both stored texts are smaller than its operand: a needless read is allowed, a missed
  // match is not.
  Row rows[] = {
      {"eq below the cut minimum", P::eq("x", StatScalar::utf8("j")), false},
      {"eq the cut minimum itself", P::eq("x", *s.min), true},
      {"eq above the raised maximum", P::eq("x", StatScalar::utf8("n")), false},
      {"eq the raised maximum itself", P::eq("x", *s.max), true},
      {"lt the cut minimum", P::lt("x", *s.min), false},
      {"gt the raised maximum", P::gt("x", *s.max), false},
      {"ge the raised maximum", P::ge("x", *s.max), true},
      {"gt past the largest value, below the raised maximum", P::gt("x", StatScalar::utf8(repeat("m", 600))), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.pred.may_match_stats(s), r.want);
  }
}

}  // namespace
}  // namespace velkor::storage

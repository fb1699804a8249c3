// Built-in functions: results, NULL and wrong-kind handling, and every error text.
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/exec/functions/builtins.h"
#include "query/exec/tests/eval_fixture.h"

namespace velkor::query {
namespace {

using testing::eval_text;
using testing::id_of;
using testing::run_cases;

using testing::kId1;
using testing::kId2;

// Evaluates small expressions and compares the printed outcome, value or error, with an expected
// text, so each table row fixes the kind of a result as well as its content. Most tests pass their
// table to run_cases, and those that need graph values add the row built here, whose names (`n`,
// `r`, `p` and so on) the expressions use. The two tests of building limits loop over eval_text
// themselves, because their limits live in an ExecContext that all their cases share. The last two
// tests call the evaluator's functions directly, for a result that changes with the clock and for
// errors with a chosen source span.
Row entity_row() {
  Row row;
  // Labels and properties are written out of order on purpose: labels(n) must give A, B and
  // keys(n) must give k, z, so the expected texts also check sorting.
  RuntimeValue a(NodeValue{id_of(1), {"B", "A"}, {{"z", RuntimeValue::integer(1)}, {"k", RuntimeValue("v")}}});
  // No labels and no properties: labels(m) must be an empty list, where a value that is no node
  // gives Null.
  RuntimeValue b(NodeValue{id_of(2), {}, {}});
  RuntimeValue r(RelValue{"KNOWS", id_of(1), id_of(2), {{"w", RuntimeValue(0.5)}}});
  row.bind("n", a);
  row.bind("m", b);
  row.bind("r", r);
  // Three entries but one relationship, so size(p) and length(p) are 1. The two paths below are
  // the edge cases: a single node has size 0, and a path without entries has size Null.
  row.bind("p", RuntimeValue(Path{{a, r, b}}));
  row.bind("p0", RuntimeValue(Path{}));
  row.bind("p1", RuntimeValue(Path{{a}}));
  // A kind that size() does not measure: size(bytes) is Null, while the vector below gives 2.
  row.bind("bytes", RuntimeValue(Bytes{1, 2, 3}));
  // Its distance from [0, 0] is a whole number, sqrt(9 + 16) = 5, so the vector test can expect an
  // exact text.
  row.bind("vec", RuntimeValue(FloatVector{3, 4}));
  row.bind("d", RuntimeValue(core::Date{1}));
  return row;
}

// A value of the wrong kind gives Null here, while a wrong number of arguments is an error.
// __label_eq differs: a NULL node gives Null, another non-node gives false, and a label that is
// not a string is an error.
TEST(Functions, Entities) {
  // The two id texts of a relationship differ: id(r) joins the end ids with a colon, elementId(r)
  // puts the type first and an arrow between them. The mixed spellings elementId and elementid
  // must both resolve. __path(1, 2, 3) has three entries, hence one step and size 1.
  run_cases(
      {
          {"id(n)", "String(\"" + kId1 + "\")"},
          {"id(r)", "String(\"" + kId1 + ":" + kId2 + "\")"},
          {"id(1)", "Null"},
          {"elementId(n)", "String(\"" + kId1 + "\")"},
          {"elementid(r)", "String(\"KNOWS-" + kId1 + "->" + kId2 + "\")"},
          {"type(r)", "String(\"KNOWS\")"},
          {"type(n)", "Null"},
          {"labels(n)", "List([String(\"A\"), String(\"B\")])"},
          {"labels(m)", "List([])"},
          {"labels(r)", "Null"},
          {"keys(n)", "List([String(\"k\"), String(\"z\")])"},
          {"keys(r)", "List([String(\"w\")])"},
          {"keys({b: 1, a: 2})", "List([String(\"a\"), String(\"b\")])"},
          {"keys(1)", "Null"},
          {"properties(r)", "Map({\"w\": Float(0.5)})"},
          {"properties({a: 1})", "Map({\"a\": Integer(1)})"},
          {"properties('x')", "Null"},
          {"__label_eq(n, 'A')", "Bool(true)"},
          {"__label_eq(n, 'C')", "Bool(false)"},
          {"__label_eq(null, 'A')", "Null"},
          {"__label_eq(1, 'A')", "Bool(false)"},
          {"__label_eq(n, 1)", "error: __label_eq expects (node, string)"},
          {"__label_eq(n)", "error: __label_eq expects (node, string)"},
          {"size(__path(1, 2, 3))", "Integer(1)"},
          {"__path()", "Path([])"},
          {"id()", "error: `id` expects exactly 1 argument"},
          {"labels(n, m)", "error: `labels` expects exactly 1 argument"},
      },
      entity_row());
}

// Text is measured in characters, not bytes: 'straße' takes 7 bytes in UTF-8 but has size 6.
// reverse must likewise keep the two bytes of é together.
TEST(Functions, Collections) {
  // The range cases fix the order of checks: start and end are both checked for kind before a NULL
  // ends the call, and the step comes after that. So range(null, 'x') is an error, but range(null,
  // 5, 'x') is Null. Near the limits the next value must not be computed blindly: from
  // 9223372036854775805 a step of 5 would pass the largest integer. The last case spans 2^64
  // values, a count that does not fit in 64 bits, and must still end in the cap error.
  run_cases(
      {
          {"size('straße')", "Integer(6)"},
          {"size([1, 2])", "Integer(2)"},
          {"size({a: 1})", "Integer(1)"},
          {"size(vec)", "Integer(2)"},
          {"size(p)", "Integer(1)"},
          {"size(p1)", "Integer(0)"},
          {"size(p0)", "Null"},
          {"size(bytes)", "Null"},
          {"size(null)", "Null"},
          {"length('héllo')", "Integer(5)"},
          {"length(p)", "Integer(1)"},
          {"head([])", "Null"},
          {"head([1, 2])", "Integer(1)"},
          {"head('a')", "Null"},
          {"last([1, 2])", "Integer(2)"},
          {"last([])", "Null"},
          {"tail([])", "List([])"},
          {"tail([1, 2])", "List([Integer(2)])"},
          {"tail(null)", "Null"},
          {"reverse('héllo')", "String(\"olléh\")"},
          {"reverse([1, 2])", "List([Integer(2), Integer(1)])"},
          {"reverse(1)", "Null"},
          {"coalesce()", "Null"},
          {"coalesce(null, null)", "Null"},
          {"coalesce(null, 1, 2)", "Integer(1)"},
          // range
          {"range(1, 3)", "List([Integer(1), Integer(2), Integer(3)])"},
          {"range(1, 1)", "List([Integer(1)])"},
          {"range(3, 1)", "List([])"},
          {"range(3, 1, -1)", "List([Integer(3), Integer(2), Integer(1)])"},
          {"range(0, 10, 3)", "List([Integer(0), Integer(3), Integer(6), Integer(9)])"},
          {"range(null, 5, 'x')", "Null"},
          {"range(1, null)", "Null"},
          {"range(1, 5, null)", "Null"},
          {"range(null, 'x')", "error: range() expects an integer, got STRING"},
          {"range(1, 5, 'x')", "error: range() expects an integer, got STRING"},
          {"range(1.0, 5)", "error: range() expects an integer, got FLOAT"},
          {"range(1, 5, 0)", "error: range(): step must be non-zero"},
          {"range(1)", "error: range(start, end[, step]) expects two or three integers"},
          {"range(1, 2, 3, 4)", "error: range(start, end[, step]) expects two or three integers"},
          // Near the 64-bit limits: no wrap-around, no overflow.
          {"range(9223372036854775806, 9223372036854775807)",
           "List([Integer(9223372036854775806), Integer(9223372036854775807)])"},
          {"range(9223372036854775800, 9223372036854775807, 5)",
           "List([Integer(9223372036854775800), Integer(9223372036854775805)])"},
          {"range(-9223372036854775807 - 1, -9223372036854775807 - 1, -1)",
           "List([Integer(-9223372036854775808)])"},
          {"range(-9223372036854775806, -9223372036854775807 - 1, -1)",
           "List([Integer(-9223372036854775806), Integer(-9223372036854775807), "
           "Integer(-9223372036854775808)])"},
          {"range(9223372036854775807, -9223372036854775807 - 1, -9223372036854775807 - 1)",
           "List([Integer(9223372036854775807), Integer(-1)])"},
          {"range(-9223372036854775807 - 1, 9223372036854775807, 9223372036854775807)",
           "List([Integer(-9223372036854775808), Integer(-1), Integer(9223372036854775806)])"},
          // Unbounded lists fail with the row-cap error instead of exhausting memory.
          {"range(0, 9223372036854775807)", "query exceeded the configured row cap of 10000000"},
          {"range(-9223372036854775807 - 1, 9223372036854775807)",
           "query exceeded the configured row cap of 10000000"},
      },
      entity_row());
}

// Positions and lengths count characters, and a length past the end is cut to the text. Case
// mapping may change the length (ß becomes SS) and depends on position: a Σ that ends a word
// becomes ς. trim also removes the non-ASCII spaces U+3000 and U+00A0.
TEST(Functions, Text) {
  // Many rows fix which check comes first. A NULL text gives Null even with too many arguments, as
  // in substring(null, 'x', 'y', 'z'), and a negative start is reported before a length of the
  // wrong kind. replace works from the left without overlap: in 'aaa' the first 'aa' becomes 'b'
  // and one 'a' remains. An empty search text matches around every character, so 'ab' gets three
  // insertions. An empty delimiter splits into characters, so '' gives no parts, while '' split at
  // ',' gives one empty part.
  run_cases({
      {"trim('  a b \t\n')", "String(\"a b\")"},
      {"trim('\u3000a\u00a0')", "String(\"a\")"},
      {"ltrim('  a ')", "String(\"a \")"},
      {"rtrim('  a ')", "String(\"  a\")"},
      {"trim(1)", "Null"},
      {"toUpper('straße')", "String(\"STRASSE\")"},
      {"toLower('ΟΔΟΣ')", "String(\"οδος\")"},
      {"toLower('ΑΣ Α')", "String(\"ας α\")"},
      {"toLower('ÀB')", "String(\"àb\")"},
      {"toUpper(null)", "Null"},
      {"toUpper(1)", "Null"},
      // left / right
      {"left('héllo', 2)", "String(\"hé\")"},
      {"left('ab', 10)", "String(\"ab\")"},
      {"right('héllo', 4)", "String(\"éllo\")"},
      {"right('ab', 10)", "String(\"ab\")"},
      {"right('ab', 0)", "String(\"\")"},
      {"left(null, 1)", "Null"},
      {"left('a', null)", "Null"},
      {"left('a', 9223372036854775807)", "String(\"a\")"},
      {"left(1, 1)", "error: left(string, length) expects a string and an integer"},
      {"left('a')", "error: left(string, length) expects a string and an integer"},
      {"right('a', 'b')", "error: right(string, length) expects an integer, got STRING"},
      {"right('a', -1)", "error: right(string, length): length must be non-negative"},
      // substring
      {"substring('hello', 1, 3)", "String(\"ell\")"},
      {"substring('hello', 10)", "String(\"\")"},
      {"substring('hello', 2, 100)", "String(\"llo\")"},
      {"substring('héllo', 1, 1)", "String(\"é\")"},
      {"substring('hello', 1, 9223372036854775807)", "String(\"ello\")"},
      {"substring('hello', 9223372036854775807, 9223372036854775807)", "String(\"\")"},
      {"substring(null)", "Null"},
      {"substring(null, 'x', 'y', 'z')", "Null"},
      {"substring('hello')", "error: substring(string, start[, length]) expects a string and integer offsets"},
      {"substring()", "error: substring(string, start[, length]) expects a string and integer offsets"},
      {"substring(1, 2)", "error: substring(string, start[, length]) expects a string and integer offsets"},
      {"substring('a', 1, 2, 3)", "error: substring(string, start[, length]) expects a string and integer offsets"},
      {"substring('a', null, 'x')", "Null"},
      {"substring('a', 1, null)", "Null"},
      {"substring('a', 'x')", "error: substring(string, start[, length]) expects an integer, got STRING"},
      {"substring('a', -1, 'x')", "error: substring(string, start[, length]): start must be non-negative"},
      {"substring('a', 0, 1.5)", "error: substring(string, start[, length]) expects an integer, got FLOAT"},
      {"substring('a', 0, -1)", "error: substring(string, start[, length]): length must be non-negative"},
      // replace
      {"replace('aaa', 'aa', 'b')", "String(\"ba\")"},
      {"replace('ab', '', '-')", "String(\"-a-b-\")"},
      {"replace('é', '', '-')", "String(\"-é-\")"},
      {"replace('', '', '-')", "String(\"-\")"},
      {"replace('x', null, 5)", "Null"},
      {"replace('x', 'y', 5)", "error: replace(string, search, replacement) expects three strings"},
      {"replace('x', 'y')", "error: replace(string, search, replacement) expects three strings"},
      // split
      {"split('a,,b', ',')", "List([String(\"a\"), String(\"\"), String(\"b\")])"},
      {"split('abc', '')", "List([String(\"a\"), String(\"b\"), String(\"c\")])"},
      {"split('', ',')", "List([String(\"\")])"},
      {"split('', '')", "List([])"},
      {"split('a::b::', '::')", "List([String(\"a\"), String(\"b\"), String(\"\")])"},
      {"split('a', null)", "Null"},
      {"split('a', 1)", "error: split(string, delimiter) expects two strings"},
      {"split('a')", "error: split(string, delimiter) expects two strings"},
  });
}

TEST(Functions, BuildingStopsAtTheValueCap) {
  // The second argument lowers the cap on built values to 100. This one context serves every case,
  // so what a case was charged must not carry over: right after range(1, 101) fails, the next case
  // has to pass.
  ExecContext ctx(QueryLimits{}, 100);
  const std::string cap = "query exceeded the configured row cap of 100";
  // Intermediate results count too. With 30 values in `big`, big + big + big ends at 90, below the
  // cap, but the 60 of the first sum come on top, which makes 150. The nested replace yields 6400
  // bytes, weighing 1 + 6400 / 64 = 101, one too many; the single one yields 640 bytes and weighs
  // 11.
  const std::vector<testing::TextCase> cases = {
      {"size(range(1, 99))", "Integer(99)"},
      {"range(1, 101)", cap},
      // A text of n bytes weighs 1 + n / 64: 100 * 64 bytes is past the cap.
      {"size(replace('aaaaaaaaaa', 'a', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb'))", "Integer(640)"},
      {"replace(replace('aaaaaaaaaa', 'a', 'aaaaaaaaaa'), 'a', 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb')", cap},
      // Nested comprehensions multiply; their total is what counts.
      {"size([x IN range(1, 5) | [y IN range(1, 5) | y]])", "Integer(5)"},
      {"[x IN range(1, 20) | [y IN range(1, 20) | y]]", cap},
      {"[x IN range(1, 20) | range(1, 20)]", cap},
      // A copy of a bound list shares it and costs one; building from it is charged.
      {"size([x IN range(1, 20) | big])", "Integer(20)"},
      {"[x IN range(1, 20) | big + [x]]", cap},
      {"[x IN range(1, 3) | big][0][0]", "Integer(1)"},
      {"size(big + big)", "Integer(60)"},
      {"big + big + big", cap},
  };
  Row row;
  // Built outside the evaluation, so its 30 values are not charged as built. If each of the 20
  // uses in the comprehension were charged in full, that would be 600 and fail.
  ValueList big;
  for (int i = 1; i <= 30; ++i) big.push_back(RuntimeValue::integer(i));
  row.bind("big", RuntimeValue(std::move(big)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(eval_text(c.expr, row, {}, ctx), c.expected);
  }
}

// What an evaluation builds is charged to the query's memory budget before it is built: past
// the budget each of these fails with the budget's own error, and every charge is given back
// when the evaluation ends. The rows within the budget show the weighing is not far off.
TEST(Functions, BuildingStopsAtTheMemoryBudget) {
  // 1,048,576 bytes. The texts below are sized around it: one copy of 600,000 bytes fits, a copy
  // plus a result of the same size does not.
  constexpr std::uint64_t kBudget = 1 << 20;
  // The value cap is set far out of reach, so a failing case must have met the memory budget.
  ExecContext ctx(QueryLimits{}, 1'000'000'000, kBudget);
  // Taken from the error type itself, so the cases depend on which error comes back and not on its
  // wording.
  const std::string over = ExecError::memory_budget(kBudget).to_string();
  Params params;
  params.emplace("t", RuntimeValue(std::string(600'000, 'a')));  // copied once into a call: 600 KB
  // Small enough that doubling passes: the copy and a 400,000 byte result make 600,000. Six bytes
  // for each character would make 1,200,000 and fail on the result alone.
  params.emplace("s", RuntimeValue(std::string(200'000, 'a')));
  ValueList words;
  ValueMap wide;
  for (int i = 0; i < 20'000; ++i) {
    // Padding makes each text 47 bytes, so the 20,000 words hold 940,000 bytes of characters
    // before any overhead of the list. Any function that copies nearly the whole list goes past
    // the budget.
    words.emplace_back(fmt::format("a word of the list, number {:>20}", i));
    // The padded keys are 23 bytes each, 460,000 in total, so keys($m) has to copy that much text
    // as well as build a list.
    wide.emplace(fmt::format("key number {:>12}", i), RuntimeValue::integer(i));
  }
  params.emplace("l", RuntimeValue(std::move(words)));
  params.emplace("m", RuntimeValue(std::move(wide)));
  // Passing and failing rows are paired to show what is weighed. size($l) passes because reading a
  // parameter does not copy the list, and $l[1..3] pays for two words, but $l[1..] pays for nearly
  // all. The comprehension with WHERE x < 0 keeps nothing and still fails, since the list it reads
  // has to be built. Two ranges of 8,000 fail together although one of 10,000 passes, because the
  // operands and their sum are held at once.
  const std::vector<testing::TextCase> cases = {
      {"size(replace($s, 'a', 'bb'))", "Integer(400000)"},
      {"size(replace($s, 'a', 'bbbbbb'))", over},
      {"size(replace(replace($s, 'a', 'bb'), 'b', 'cc'))", over},
      {"size(replace($s, '', 'bbbbb'))", over},
      {"size(split($s, ''))", over},
      {"size(split('a b c', ' '))", "Integer(3)"},
      {"size(reverse($t))", over},
      {"size(toUpper($t))", over},
      {"size(toLower($t))", over},
      {"size(substring($t, 1))", over},
      {"size(left($t, 599999))", over},
      {"size(right($t, 599999))", over},
      {"size(trim(' ' + $t))", over},
      {"size(toString($l))", over},
      {"size($t + $t)", over},
      {"size($s + $s)", "Integer(400000)"},
      {"size(range(1, 100000))", over},
      {"size(range(1, 10000))", "Integer(10000)"},
      {"size(range(1, 8000) + range(1, 8000))", over},
      {"size([x IN range(1, 20000) | 'a text longer than sixteen bytes'])", over},
      {"size([x IN range(1, 20000) WHERE x < 0])", over},
      {"size([$s, $s, $s, $s, $s, $s])", over},
      {"size({a: $s, b: $s, c: $s, d: $s, e: $s, f: $s})", over},
      {"size(keys($m))", over},
      {"size(reverse($l))", over},
      {"size(tail($l))", over},
      {"size($l[1..])", over},
      {"size($l[1..3])", "Integer(2)"},
      {"size($l)", "Integer(20000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    // The context is shared, so memory that one case failed to give back would shrink the budget
    // of the next.
    EXPECT_EQ(eval_text(c.expr, {}, params, ctx), c.expected);
    // Checked after failed cases too: an evaluation that stops halfway must release what it had
    // already charged.
    EXPECT_EQ(ctx.memory_held(), 0u);
  }
}

// Text that is not a valid number gives Null, not an error. Integers and floats treat overflow
// differently: an integer text out of range is Null, while '1e400' becomes infinity and '1e-400'
// becomes 0.
TEST(Functions, Conversions) {
  // toInteger cuts floats toward zero, clamps them to the 64-bit range and maps NaN to 0.
  // 9223372036854775807.0 is stored as 2^63, one past the largest integer, so it is clamped;
  // 9223372036854774784.0, which is 2^63 - 1024, is the largest double below that and converts
  // exactly. toBoolean takes the integers 0 and 1 but no other number, so 2 and 0.0 give Null.
  run_cases(
      {
          {"toString(1.0)", "String(\"1\")"},
          {"toString(-0.0)", "String(\"-0\")"},
          {"toString(d)", "String(\"Date(1)\")"},
          {"toString([1])", "String(\"List([Integer(1)])\")"},
          {"toString(null)", "Null"},
          {"toString(true)", "String(\"true\")"},
          {"toInteger('  42 ')", "Integer(42)"},
          {"toInteger('+7')", "Integer(7)"},
          {"toInteger('-9223372036854775808')", "Integer(-9223372036854775808)"},
          {"toInteger('9223372036854775808')", "Null"},
          {"toInteger('99999999999999999999999')", "Null"},
          {"toInteger('4.2')", "Null"},
          {"toInteger('+')", "Null"},
          {"toInteger('')", "Null"},
          {"toInteger('1 2')", "Null"},
          {"toInteger(-3.9)", "Integer(-3)"},
          {"toInteger(3.9)", "Integer(3)"},
          {"toInteger(0.0/0.0)", "Integer(0)"},
          {"toInteger(1e300)", "Integer(9223372036854775807)"},
          {"toInteger(-1e300)", "Integer(-9223372036854775808)"},
          {"toInteger(1.0/0.0)", "Integer(9223372036854775807)"},
          {"toInteger(-1.0/0.0)", "Integer(-9223372036854775808)"},
          {"toInteger(9223372036854775807.0)", "Integer(9223372036854775807)"},
          {"toInteger(-9223372036854775808.0)", "Integer(-9223372036854775808)"},
          {"toInteger(9223372036854774784.0)", "Integer(9223372036854774784)"},
          {"toInteger(true)", "Integer(1)"},
          {"toInteger(false)", "Integer(0)"},
          {"toInteger([1])", "Null"},
          {"toFloat('1e3')", "Float(1000.0)"},
          {"toFloat(' -2.5 ')", "Float(-2.5)"},
          {"toFloat('+.5')", "Float(0.5)"},
          {"toFloat('5.')", "Float(5.0)"},
          {"toFloat('INF')", "Float(inf)"},
          {"toFloat('-Infinity')", "Float(-inf)"},
          {"toFloat('nan')", "Float(NaN)"},
          {"toFloat('1e400')", "Float(inf)"},
          {"toFloat('-1e400')", "Float(-inf)"},
          {"toFloat('1e-400')", "Float(0.0)"},
          {"toFloat('1e')", "Null"},
          {"toFloat('.')", "Null"},
          {"toFloat('0x10')", "Null"},
          {"toFloat(true)", "Null"},
          {"toFloat(3)", "Float(3.0)"},
          {"toBoolean(' TRUE ')", "Bool(true)"},
          {"toBoolean('False')", "Bool(false)"},
          {"toBoolean('yes')", "Null"},
          {"toBoolean(2)", "Null"},
          {"toBoolean(1)", "Bool(true)"},
          {"toBoolean(0)", "Bool(false)"},
          {"toBoolean(0.0)", "Null"},
          {"toBoolean(true)", "Bool(true)"},
      },
      entity_row());
}

// The result kind does not follow the argument: ceil(3) is a Float, and sign gives an Integer even
// for a Float. Values that are not numbers give Null.
TEST(Functions, Math) {
  // round moves halves away from zero, so -2.5 becomes -3. sign treats NaN and -0.0 as 0. The
  // smallest 64-bit integer has no positive counterpart, so abs returns it unchanged; a caller
  // cannot rely on abs never being negative.
  run_cases({
      {"round(2.5)", "Float(3.0)"},
      {"round(-2.5)", "Float(-3.0)"},
      {"round(2.4)", "Float(2.0)"},
      {"ceil(3)", "Float(3.0)"},
      {"ceil(2.1)", "Float(3.0)"},
      {"floor(-2.1)", "Float(-3.0)"},
      {"floor('a')", "Null"},
      {"sign(-0.5)", "Integer(-1)"},
      {"sign(0.0/0.0)", "Integer(0)"},
      {"sign(-0.0)", "Integer(0)"},
      {"sign(7)", "Integer(1)"},
      {"sign('a')", "Null"},
      {"abs(-9223372036854775807 - 1)", "Integer(-9223372036854775808)"},
      {"abs(-3)", "Integer(3)"},
      {"abs(-0.0)", "Float(0.0)"},
      {"abs(-(0.0/0.0))", "Float(NaN)"},
      {"abs(null)", "Null"},
      {"sqrt(16)", "Float(4.0)"},
      {"sqrt(-1)", "Float(NaN)"},
      {"sqrt('x')", "Null"},
  });
}

// Unlike the math functions, these report a wrong kind as an error, with the index of the bad
// element. Elements are narrowed to single precision, so 1e300 becomes infinity.
TEST(Functions, Vectors) {
  // Arguments are read from left to right and the first NULL ends the call: dot_product(null, 'x')
  // is Null, but dot_product('x', null) fails on the text first. Cosine similarity divides by both
  // lengths, so a zero or empty vector gives Null instead of NaN. The empty dot product is -0.0,
  // and the printed sign is part of the expectation.
  run_cases(
      {
          {"vector([1, 2.5])", "Vector([1.0, 2.5])"},
          {"vector([0.1])", "Vector([0.1])"},
          {"vector([1e300])", "Vector([inf])"},
          {"vector(vec)", "Vector([3.0, 4.0])"},
          {"vector(null)", "Null"},
          {"vector([1, 'a'])", "error: vector() requires numeric elements; got STRING at index 1"},
          {"vector('a')", "error: vector() requires a list of numbers; got STRING"},
          {"vector()", "error: `vector` expects exactly 1 argument"},
          {"dot_product([1, 2], [3, 4])", "Float(11.0)"},
          {"dot_product([], [])", "Float(-0.0)"},
          {"euclidean_distance([0, 0], [3, 4])", "Float(5.0)"},
          {"euclidean_distance(vec, [0, 0])", "Float(5.0)"},
          {"cosine_similarity([0, 0], [1, 1])", "Null"},
          {"cosine_similarity([], [])", "Null"},
          {"cosine_similarity([1, 0], [2, 0])", "Float(1.0)"},
          {"dot_product([1], [1, 2])", "error: dot_product: vectors must have the same dimension (1 vs 2)"},
          {"dot_product(null, 'x')", "Null"},
          {"dot_product('x', null)", "error: dot_product requires vectors; got STRING"},
          {"dot_product([1], null)", "Null"},
          {"cosine_similarity(['a'], [1])",
           "error: cosine_similarity: vector elements must be numeric; got STRING at index 0"},
          {"euclidean_distance([1])", "error: `euclidean_distance` expects exactly 2 vectors"},
      },
      entity_row());
}

TEST(Functions, Timestamp) {
  // Read before the call, so it is a lower bound for the result. Both can fall in the same
  // millisecond, which is why the check below allows equality.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The value changes from run to run, so it is taken as a value here and not compared as text.
  auto v = expr::evaluate(testing::parse_expr("timestamp()"), {}, {}, ExecContext());
  ASSERT_TRUE(v.has_value());
  // Must stop the test on a mismatch, because the next line dereferences the integer without a
  // further check.
  ASSERT_EQ(v->kind(), RuntimeValue::Kind::Integer);
  EXPECT_GE(*v->get_if<std::int64_t>(), before);
  EXPECT_EQ(eval_text("timestamp(1)"), "error: timestamp() takes no arguments");
}

TEST(Functions, CallFunctionDirectly) {
  ExecContext ctx;
  // Bypasses the parser, so the span is chosen by hand; it must come back in the message as the
  // half-open [1..5). The name `count` gets an error although its one argument is well formed.
  auto r = expr::call_function("count", {RuntimeValue::integer(1)}, Span{1, 5}, ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "EvalError: function `count` is not supported in v0 at [1..5)");
  // An empty list must be refused with the function's name in the message. The default span prints
  // as [0..0).
  expr::Args none;
  EXPECT_EQ(expr::expect_one_arg("abs", none, Span{}).error().to_string(),
            "EvalError: `abs` expects exactly 1 argument at [0..0)");
}

}  // namespace
}  // namespace velkor::query

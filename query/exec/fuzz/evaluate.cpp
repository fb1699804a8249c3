// Evaluates parsed expressions over generated values. The input's first line is an expression
// (parsed as the items of "RETURN <line>"); the bytes after it choose the values bound to a, b,
// c and d and the parameters $p and $q, edge values (the least integer, -1, NaN, -0.0, the
// infinities, separator-laden and non-ASCII texts) being the likeliest. Every result is rendered
// (debug text, key text, text form) and the comparisons are checked for symmetry. Run under
// ASan and UBSan it proves that no expression over any values crashes or overflows; the small
// value cap keeps each evaluation's memory bounded.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/operators.h"
#include "query/exec/key.h"
#include "query/parser/parser.h"

namespace {

using namespace velkor::query;

// Aborts directly instead of using assert, so the checks also hold in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the input's bytes front to back. Once they run out every read gives 0, which value()
// turns into NULL, so a short input still yields complete values. It holds only a view: the bytes
// must outlive it.
class Source {
 public:
  explicit Source(std::string_view bytes) : bytes_(bytes) {}
  std::uint8_t byte() {
    if (pos_ >= bytes_.size()) return 0;
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  template <class T>
  T raw() {
    // Any bit pattern can come out, so T must be trivially copyable and accept all of them. The
    // copy goes through memcpy because the input has no alignment guarantee.
    T out{};
    char buf[sizeof(T)] = {};
    for (auto& c : buf) c = static_cast<char>(byte());
    std::memcpy(&out, buf, sizeof(T));
    return out;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Only four ids exist, so separate nodes and relationship ends often share one and the equal-id
// paths are reached.
velkor::core::NodeId node_id(Source& s) {
  std::array<std::uint8_t, 16> b{};
  b[15] = s.byte() % 4;
  return velkor::core::NodeId(b);
}

constexpr std::int64_t kInts[] = {0, 1, -1, 2, -7, 3, std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max()};
// 9223372036854775808.0 is 2^63, one past the largest 64-bit integer, where conversions and
// comparisons with integers are most delicate.
constexpr double kFloats[] = {0.0, -0.0, 1.5, -2.5, 1e300, 1e-300, 9223372036854775808.0,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
// The text with a zero byte is given its length explicitly; built from the bare literal, the view
// would end at that byte and be empty.
constexpr std::string_view kTexts[] = {"", "a", "é", "straße", "a,s:b", "ΑΣ", std::string_view("\0x", 2),
                                       "(", "a|b", " 42 ", "1e3", "true", "\u00a0", "x;y=z"};

// Declared ahead because map_value and value call each other.
RuntimeValue value(Source& s, int depth);

ValueMap map_value(Source& s, int depth) {
  ValueMap m;
  // A repeated key overwrites the earlier entry, so the map may hold fewer entries than were
  // drawn.
  for (int n = s.byte() % 3; n > 0; --n) m.insert_or_assign(std::string(kTexts[s.byte() % std::size(kTexts)]), value(s, depth + 1));
  return m;
}

RuntimeValue value(Source& s, int depth) {
  std::uint8_t k = s.byte();
  // Bounds the recursion: 20 would choose a map (20 % 14 = 6), but at depth 4 it becomes 0, a
  // NULL. The cases that do not nest must therefore stay numbered 0 to 4.
  if (depth > 3) k %= 5;  // leaves only
  switch (k % 14) {
    case 0: return RuntimeValue();
    case 1: return RuntimeValue((s.byte() & 1) != 0);
    case 2: {
      std::uint8_t i = s.byte();
      // 240 of the 256 byte values pick from the table; the other 16 read eight raw bytes, so
      // arbitrary integers turn up as well.
      return RuntimeValue(i < 240 ? kInts[i % std::size(kInts)] : s.raw<std::int64_t>());
    }
    case 3: {
      std::uint8_t i = s.byte();
      return RuntimeValue(i < 240 ? kFloats[i % std::size(kFloats)] : s.raw<double>());
    }
    case 4: return RuntimeValue(kTexts[s.byte() % std::size(kTexts)]);
    case 5: {
      ValueList l;
      for (int n = s.byte() % 4; n > 0; --n) l.push_back(value(s, depth + 1));
      return RuntimeValue(std::move(l));
    }
    // Passes depth unchanged because map_value adds the level itself.
    case 6: return RuntimeValue(map_value(s, depth));
    case 7: {
      LabelSet labels;
      for (int n = s.byte() % 3; n > 0; --n) labels.insert(std::string(kTexts[s.byte() % 4]));
      return RuntimeValue(NodeValue{node_id(s), std::move(labels), map_value(s, depth)});
    }
    case 8: return RuntimeValue(RelValue{std::string(kTexts[s.byte() % 3]), node_id(s), node_id(s), map_value(s, depth)});
    case 9: return RuntimeValue(velkor::core::Date{s.raw<std::int32_t>()});
    case 10: return RuntimeValue(velkor::core::DateTime{s.raw<std::int64_t>()});
    case 11: {
      Bytes b;
      for (int n = s.byte() % 4; n > 0; --n) b.push_back(s.byte());
      return RuntimeValue(std::move(b));
    }
    case 12: {
      FloatVector v;
      for (int n = s.byte() % 4; n > 0; --n) v.push_back(static_cast<float>(kFloats[s.byte() % std::size(kFloats)]));
      return RuntimeValue(std::move(v));
    }
    default: {
      // The elements are arbitrary values, not alternating nodes and relationships, and there may
      // be none, so code that walks a path meets malformed ones too.
      Path p;
      for (int n = s.byte() % 4; n > 0; --n) p.elements.push_back(value(s, depth + 1));
      return RuntimeValue(std::move(p));
    }
  }
}

// Debug and key texts must not be empty even for NULL or an empty string, and a copy must have the
// same key as its source. The text form is only run, its result being unconstrained.
void render(const RuntimeValue& v) {
  check(!v.debug_string().empty());
  check(!v.key_string().empty());
  (void)expr::value_to_string(v);
  RuntimeValue copy = v;
  check(copy.key_string() == v.key_string());
}

// Equivalent and unordered are their own mirror images, so they pass through unchanged; unordered
// must be unordered both ways round.
std::partial_ordering flip(std::partial_ordering o) {
  if (o == std::partial_ordering::less) return std::partial_ordering::greater;
  if (o == std::partial_ordering::greater) return std::partial_ordering::less;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  // Without a newline the whole input is the expression and the source is empty, so every bound
  // value is NULL.
  std::string_view text = input.substr(0, nl);
  Source source(nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1));

  Row row;
  // The values are drawn in a fixed order, a to d and then p and q; changing it would change what
  // saved inputs mean.
  for (const char* name : {"a", "b", "c", "d"}) row.bind(name, value(source, 0));
  Params params{{"p", value(source, 0)}, {"q", value(source, 0)}};
  for (const auto& [name, v] : row) {
    render(v);
    // Pairs each value with itself as well, yet asks only for symmetry, not that a value equals
    // itself, so NaN is no exception.
    for (const auto& [other, w] : row) {
      check(expr::values_equal(v, w) == expr::values_equal(w, v));
      check(expr::compare_values(v, w) == flip(expr::compare_values(w, v)));
    }
  }
  check(!row.key_string().empty());

  auto query = parse_statement("RETURN " + std::string(text));
  // Most mutated texts do not parse; that is an ordinary outcome, not a failure.
  if (!query) return 0;
  // The text may bring further clauses after its items; only the first clause is evaluated.
  const auto* ret = std::get_if<ReturnClause>(&query->first.clauses.front());
  if (ret == nullptr) return 0;
  ExecContext ctx(QueryLimits{}, 100'000);
  for (const ProjectionItem& item : ret->items) {
    auto v = expr::evaluate(item.expr, row, params, ctx);
    if (v) {
      render(*v);
    } else {
      // An evaluation error is an accepted result as long as it carries a message.
      check(!v.error().to_string().empty());
    }
  }
  return 0;
}

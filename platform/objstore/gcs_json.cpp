/*
 * Turns JSON text into a tree of Value nodes by recursive descent, and turns plain text into JSON
 * string literals. parse() runs one Parser over the text; its methods share a single cursor and
 * hand the first failure up as a message with the byte offset. Numbers stay as source text in the
 * tree and are converted when a caller asks for an integer. Lookups on the tree do not fail: an
 * absent member reads as a default Value, so callers test the final result and not each step.
 */
#include "platform/objstore/gcs_json.h"

#include <fmt/format.h>

#include <charconv>

namespace velkor::platform::objstore::gcs_json {

namespace {

// Holds a view of the input, so the text must outlive the parser. The cursor only moves forward,
// which makes an instance good for one run.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Value, std::string> run() {
    auto v = value(0);
    if (!v) return v;
    skip_ws();
    // A complete value followed by anything but white space is refused, so "{} x" fails at offset
    // 3.
    if (pos_ != s_.size()) return fail("trailing characters");
    return v;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fmt::format("invalid JSON at offset {}: {}", pos_, what));
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  std::expected<Value, std::string> value(int depth) {
    // Bounds the recursion, and with it the stack a hostile or damaged text can use. The outermost
    // value has depth 0, so depth 64 is still accepted and 65 is not.
    if (depth > 64) return fail("nesting too deep");
    skip_ws();
    if (pos_ >= s_.size()) return fail("unexpected end");
    Value v;
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      v.kind = Value::Kind::Object;
      if (eat('}')) return v;
      do {
        // string() expects the cursor on the opening quote and skips no white space itself. It
        // also refuses a '}' here, so a trailing comma is an error.
        skip_ws();
        auto key = string();
        if (!key) return std::unexpected(key.error());
        if (!eat(':')) return fail("expected ':'");
        auto member = value(depth + 1);
        if (!member) return member;
        // When a name occurs twice, the later member replaces the earlier one.
        v.members.insert_or_assign(std::move(*key), std::move(*member));
      } while (eat(','));
      if (!eat('}')) return fail("expected '}'");
      return v;
    }
    if (c == '[') {
      ++pos_;
      v.kind = Value::Kind::Array;
      if (eat(']')) return v;
      do {
        auto item = value(depth + 1);
        if (!item) return item;
        v.items.push_back(std::move(*item));
      } while (eat(','));
      if (!eat(']')) return fail("expected ']'");
      return v;
    }
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      v.kind = Value::Kind::String;
      v.text = std::move(*s);
      return v;
    }
    for (auto [word, kind, b] : {std::tuple{"true", Value::Kind::Bool, true}, std::tuple{"false", Value::Kind::Bool, false},
                                 std::tuple{"null", Value::Kind::Null, false}}) {
      // Only the beginning is compared; in "truex" the 'x' is left over and fails in the caller,
      // as a missing separator or as trailing characters.
      if (s_.substr(pos_).starts_with(word)) {
        pos_ += std::string_view(word).size();
        v.kind = kind;
        v.boolean = b;
        return v;
      }
    }
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) != 0 || s_[pos_] == '-' ||
                                s_[pos_] == '+' || s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
    }
    if (start == pos_) return fail("unexpected character");
    v.kind = Value::Kind::Number;
    // Keeping the digits as text avoids rounding: 9007199254740993 would not survive a trip
    // through a double.
    v.text = std::string(s_.substr(start, pos_ - start));
    return v;
  }

  // Encodes one code point in one to four bytes: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::expected<uint32_t, std::string> hex4() {
    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
    uint32_t cp = 0;
    auto r = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, cp, 16);
    // from_chars stops at the first non-hex character, so comparing the end pointer refuses "00g1"
    // instead of taking it as 0.
    if (r.ptr != s_.data() + pos_ + 4) return fail("bad \\u escape");
    pos_ += 4;
    return cp;
  }

  std::expected<std::string, std::string> string() {
    if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a string");
    ++pos_;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last byte has nothing to escape and ends as an unterminated string.
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::unexpected(cp.error());
          // Code points above 0xFFFF arrive as two escapes, a high surrogate and then a low one:
          // D83D and DE00 combine to 0x1F600, which is written as a single four-byte sequence.
          if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(pos_).starts_with("\\u")) {
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          put_utf8(out, *cp);
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

const Value& Value::operator[](std::string_view name) const {
  // One shared default Value answers for absent members and for lookups on non-objects, so
  // v["a"]["b"] works even when "a" is missing. A found member is returned by reference and lives
  // only as long as this tree.
  static const Value kNull;
  if (kind != Kind::Object) return kNull;
  auto it = members.find(std::string(name));
  return it == members.end() ? kNull : it->second;
}

std::optional<std::string> Value::str() const {
  if (kind == Kind::String || kind == Kind::Number) return text;
  return std::nullopt;
}

std::optional<uint64_t> Value::u64() const {
  // Strings are accepted too, because Google's JSON APIs send 64-bit integers as quoted text.
  if (kind != Kind::String && kind != Kind::Number) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be an integer that fits: "", "-1", "1.0", "12a" and 18446744073709551616
  // all give nullopt.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).run(); }

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace velkor::platform::objstore::gcs_json

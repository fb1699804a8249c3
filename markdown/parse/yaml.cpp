// Reading front matter with libyaml's event parser into our own tree. The events are consumed
// under budgets on nodes and nesting, with aliases shared and charged for their whole subtree,
// so a "billion laughs" document stops at the budget instead of expanding; scalars are typed by
// our own rules, since front matter values become typed properties.
#include "markdown/parse/yaml.h"

#include <yaml.h>

#include <charconv>
#include <limits>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/text/float_text.h"
#include "platform/text/hex.h"

namespace velkor::markdown::parse {
namespace {

// libyaml hands over a shorthand tag in full, so "!!int" arrives as this prefix followed by "int";
// a local tag such as "!custom" arrives without it.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The empty string counts because a key with nothing after its colon arrives as an empty plain
// scalar.
bool is_null_form(std::string_view s) { return s.empty() || s == "~" || s == "null"; }

std::optional<bool> bool_form(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Refusing the empty string keeps a lone sign from passing as an integer and lets int_form read
  // s[0] after this check.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// Decimal (optional sign, "+" allowed), "0x" hexadecimal and "0o" octal integers in the 64-bit
// range.
std::optional<int64_t> int_form(std::string_view s) {
  // A bare "0x" is too short for this branch and a signed "-0x1F" does not start with '0'; both
  // fail the decimal check below and end as text.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const int base = s[1] == 'x' ? 16 : 8;
    const std::string_view digits = s.substr(2);
    const bool ok = base == 16 ? all_of(digits, platform::text::is_hex_digit)
                               : all_of(digits, [](char c) { return c >= '0' && c <= '7'; });
    // The digits are checked first because from_chars accepts a minus sign itself and would read
    // "0x-1" as -1.
    if (!ok) return std::nullopt;
    int64_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
  }
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (!all_of(digits, is_digit)) return std::nullopt;
  // from_chars takes "-" but not "+": parse the sign-less digits of a "+" number.
  const std::string_view parse = s[0] == '+' ? digits : s;
  // A negative number is parsed with its sign, since the digits of -9223372036854775808 alone
  // would not fit 64 bits.
  int64_t v = 0;
  const auto r = std::from_chars(parse.data(), parse.data() + parse.size(), v);
  // A number out of range is not an integer here, so typed_plain goes on to the real form:
  // 99999999999999999999 becomes 1e20.
  if (r.ec != std::errc{} || r.ptr != parse.data() + parse.size()) return std::nullopt;
  return v;
}

// [+-]? (digits [. digits*]? | . digits) ([eE] [+-]? digits)?
bool decimal_real_form(std::string_view s) {
  // Only the form is checked, with i as the cursor; the value is worked out later by real_value.
  // For "-2e3" the sign, one integer digit and one exponent digit bring i to 4, the whole length.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "e5" do not.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover text refuses the form: "2024-01-05" stops at the first '-' with i at 4, and so stays
  // text.
  return i == s.size();
}

bool special_real_form(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  // Compared with the sign still in place, so a signed not-a-number form does not match and stays
  // text.
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

std::shared_ptr<YamlNode> scalar(YamlNode::Kind kind, std::string text = {}) {
  auto n = std::make_shared<YamlNode>();
  n->kind = kind;
  n->text = std::move(text);
  return n;
}

// The order matters: "42" also fits the decimal real form, so integers have to be tried before
// reals.
std::shared_ptr<YamlNode> typed_plain(std::string_view s) {
  if (is_null_form(s)) return scalar(YamlNode::Kind::Null);
  if (auto b = bool_form(s)) {
    auto n = scalar(YamlNode::Kind::Bool);
    n->boolean = *b;
    return n;
  }
  if (auto i = int_form(s)) {
    auto n = scalar(YamlNode::Kind::Int);
    n->integer = *i;
    return n;
  }
  // A real keeps its source text, which yaml_to_value converts and key_identity compares.
  if (decimal_real_form(s) || special_real_form(s)) return scalar(YamlNode::Kind::Real, std::string(s));
  return scalar(YamlNode::Kind::Str, std::string(s));
}

// A scalar with a core tag is typed by the tag and invalid when it does not fit; any other tag
// leaves it text.
std::shared_ptr<YamlNode> typed_by_tag(std::string_view tag, std::string_view s) {
  if (!tag.starts_with(kTagPrefix)) return scalar(YamlNode::Kind::Str, std::string(s));
  const std::string_view name = tag.substr(kTagPrefix.size());
  if (name == "null") return is_null_form(s) ? scalar(YamlNode::Kind::Null) : scalar(YamlNode::Kind::Invalid);
  if (name == "bool") {
    if (auto b = bool_form(s)) {
      auto n = scalar(YamlNode::Kind::Bool);
      n->boolean = *b;
      return n;
    }
    return scalar(YamlNode::Kind::Invalid);
  }
  if (name == "int") {
    if (auto i = int_form(s)) {
      auto n = scalar(YamlNode::Kind::Int);
      n->integer = *i;
      return n;
    }
    return scalar(YamlNode::Kind::Invalid);
  }
  if (name == "float") {
    // Integers are not tried first here, so "!!float 3" gives the real 3.0.
    if (decimal_real_form(s) || special_real_form(s)) return scalar(YamlNode::Kind::Real, std::string(s));
    return scalar(YamlNode::Kind::Invalid);
  }
  return scalar(YamlNode::Kind::Str, std::string(s));
}

// What makes two scalar keys of one mapping the same key.
std::optional<std::string> key_identity(const YamlNode& k) {
  // The leading letter keeps the kinds apart: the integer 1 gives "i1" and the quoted "1" gives
  // "s1", so both may be keys of one mapping. Integers compare by value, so 0x1F and 31 are the
  // same key, while reals compare by their spelling.
  switch (k.kind) {
    case YamlNode::Kind::Null: return std::string("n");
    case YamlNode::Kind::Bool: return std::string(k.boolean ? "b1" : "b0");
    case YamlNode::Kind::Int: return fmt::format("i{}", k.integer);
    case YamlNode::Kind::Real: return "r" + k.text;
    case YamlNode::Kind::Str: return "s" + k.text;
    default: return std::nullopt;  // collections and invalid scalars as keys are not compared
  }
}

// A collection whose end event has not come yet; the stack of these is the path from the
// document's root to the current place.
struct Frame {
  std::shared_ptr<YamlNode> node;
  // Held back until the collection ends, when finish registers it. An alias inside the collection
  // therefore cannot reach the collection itself, and the shared nodes never form a cycle.
  std::string anchor;
  YamlNodePtr pending_key;  // maps: the key whose value comes next
  // Identities of the keys seen so far in this mapping alone; a nested mapping has its own frame
  // and may repeat an outer key.
  std::unordered_set<std::string> keys;
};

// Turns one text into trees and serves a single run: the results are moved out at the end and the
// node count is never reset. Start events push a frame, end events pop it, and each finished node
// or alias goes through attach to its parent.
class Builder {
 public:
  explicit Builder(const YamlLimits& limits) : limits_(limits) {}

  std::expected<std::vector<YamlNodePtr>, std::string> run(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return std::unexpected("YAML reader could not be set up");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::optional<std::string> error;
    for (bool done = false; !done && !error;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        // libyaml counts lines and columns from zero, the message from one.
        error = fmt::format("{} at line {}, column {}", parser.problem ? parser.problem : "invalid YAML",
                            parser.problem_mark.line + 1, parser.problem_mark.column + 1);
        break;
      }
      done = event.type == YAML_STREAM_END_EVENT;
      // The event owns the strings that on_event views, so it is deleted only afterwards, on error
      // too; nodes and frames keep copies.
      error = on_event(event);
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    if (error) return std::unexpected(std::move(*error));
    return std::move(documents_);
  }

 private:
  // An absent anchor or tag is a null pointer in the event and becomes an empty view.
  static std::string_view view(const yaml_char_t* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
  }

  std::optional<std::string> on_event(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        anchors_.clear();  // anchors do not reach across documents
        return std::nullopt;
      case YAML_SCALAR_EVENT: {
        const auto& s = e.data.scalar;
        // The length is taken from the event, so a value with an escaped NUL inside is not cut
        // short.
        const std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
        const std::string_view tag = view(s.tag);
        std::shared_ptr<YamlNode> node;
        // A tag is looked at before the style, so a quoted "12" under !!int is still an integer.
        // Without a tag only plain scalars are typed by their form.
        if (!tag.empty() && tag != "!") {
          node = typed_by_tag(tag, value);
        } else if (s.style == YAML_PLAIN_SCALAR_STYLE && tag.empty()) {
          node = typed_plain(value);
        } else {
          node = scalar(YamlNode::Kind::Str, std::string(value));
        }
        if (auto err = count(1)) return err;
        return finish(std::move(node), view(s.anchor));
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Checked before the push, so the tree never gets deeper than the cap, which also bounds
        // the recursion in yaml_to_value and in freeing the nodes. In "v: [[[..." the mapping is
        // the first level, so at the default of 32 the 32nd bracket is refused.
        if (stack_.size() + 1 > limits_.max_depth)
          return fmt::format("nesting deeper than {} levels", limits_.max_depth);
        if (auto err = count(1)) return err;
        auto node = std::make_shared<YamlNode>();
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        node->kind = seq ? YamlNode::Kind::Seq : YamlNode::Kind::Map;
        stack_.push_back(Frame{std::move(node), std::string(view(seq ? e.data.sequence_start.anchor
                                                                        : e.data.mapping_start.anchor)),
                               nullptr, {}});
        return std::nullopt;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // Popped before finish runs, so that attach finds the parent on top of the stack, or an
        // empty stack for a document's root.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        auto& n = *frame.node;
        // The children are complete by now, so their totals can be summed, a shared child once per
        // occurrence. A list of ten scalars gives 11, and a list of ten aliases to it gives 1 + 10
        // * 11 = 111.
        n.expanded = 1;
        n.height = 1;
        auto add = [&](const YamlNodePtr& c) {
          n.expanded += c->expanded;
          n.height = std::max(n.height, c->height + 1);
        };
        for (const auto& c : n.items) add(c);
        for (const auto& [k, v] : n.entries) add(k), add(v);
        return finish(std::move(frame.node), frame.anchor);
      }
      case YAML_ALIAS_EVENT: {
        const auto it = anchors_.find(std::string(view(e.data.alias.anchor)));
        if (it == anchors_.end()) return fmt::format("unknown anchor '{}'", view(e.data.alias.anchor));
        const YamlNodePtr& target = it->second;
        // The target's own depth was checked where it was written, not where it is used now: a
        // target of height 20 inside 20 open collections makes 40, over the default of 32.
        if (stack_.size() + target->height > limits_.max_depth)
          return fmt::format("nesting deeper than {} levels", limits_.max_depth);
        // Only a pointer is stored, but the full size is charged, because yaml_to_value visits the
        // subtree again at each place it is used.
        if (auto err = count(target->expanded)) return err;
        return attach(target);
      }
      default:
        return std::nullopt;
    }
  }

  std::optional<std::string> count(size_t nodes) {
    expanded_ += nodes;
    if (expanded_ > limits_.max_nodes)
      return fmt::format("more than {} nodes with aliases expanded", limits_.max_nodes);
    return std::nullopt;
  }

  std::optional<std::string> finish(std::shared_ptr<YamlNode> node, std::string_view anchor) {
    YamlNodePtr done = std::move(node);
    // An anchor defined again replaces the earlier one for later aliases; nodes already attached
    // keep the old target.
    if (!anchor.empty()) anchors_[std::string(anchor)] = done;
    return attach(done);
  }

  std::optional<std::string> attach(const YamlNodePtr& node) {
    if (stack_.empty()) {
      documents_.push_back(node);
      return std::nullopt;
    }
    Frame& f = stack_.back();
    auto& parent = *f.node;
    if (parent.kind == YamlNode::Kind::Seq) {
      parent.items.push_back(node);
    } else if (!f.pending_key) {
      // Nodes of a mapping arrive as key, value, key, value, so with no key pending this one is a
      // key. A null key is still a node, hence a non-null pointer. A key without an identity is
      // accepted uncompared.
      if (auto id = key_identity(*node); id && !f.keys.insert(*id).second)
        return "duplicated key in a mapping";
      f.pending_key = node;
    } else {
      parent.entries.emplace_back(std::move(f.pending_key), node);
      // With the pending key empty, the next node is taken as a key again.
      f.pending_key = nullptr;
    }
    return std::nullopt;
  }

  // A reference, so the limits must outlive the builder; parse_yaml uses it up within one
  // expression.
  const YamlLimits& limits_;
  std::vector<Frame> stack_;
  std::map<std::string, YamlNodePtr, std::less<>> anchors_;
  std::vector<YamlNodePtr> documents_;
  // Runs over all documents of the text; unlike the anchors it is not cleared between them.
  size_t expanded_ = 0;
};

std::optional<double> real_value(std::string_view text) {
  std::string_view s = text;
  // from_chars takes no leading "+".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The infinity and not-a-number forms end here: from_chars stops at once on the letters after
  // the point, so they have no value.
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  // from_chars reports too large and too small alike and leaves v untouched, so the text decides
  // between a signed infinity and a signed zero.
  if (r.ec == std::errc::result_out_of_range) {
    const bool negative = s[0] == '-';
    if (platform::text::decimal_text_overflows(s))
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return negative ? -0.0 : 0.0;
  }
  if (r.ec != std::errc{}) return std::nullopt;
  return v;
}

}  // namespace

std::expected<std::vector<YamlNodePtr>, std::string> parse_yaml(std::string_view text, const YamlLimits& limits) {
  return Builder(limits).run(text);
}

std::optional<core::PropertyValue> yaml_to_value(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::Str: return core::PropertyValue(node.text);
    case YamlNode::Kind::Int: return core::PropertyValue(node.integer);
    case YamlNode::Kind::Bool: return core::PropertyValue(node.boolean);
    case YamlNode::Kind::Real:
      if (auto v = real_value(node.text)) return core::PropertyValue(*v);
      return std::nullopt;
    case YamlNode::Kind::Seq: {
      // Items without a value are dropped and the rest close up: [1, x, ~, 2.5] gives three items,
      // and [~] an empty list rather than none.
      std::vector<core::PropertyValue> items;
      items.reserve(node.items.size());
      for (const auto& item : node.items)
        if (auto v = yaml_to_value(*item)) items.push_back(std::move(*v));
      return core::PropertyValue(std::move(items));
    }
    case YamlNode::Kind::Map: {
      core::PropertyMap map;
      for (const auto& [k, v] : node.entries) {
        // In {b: 1, a: x, 3: y, n: ~} the integer key 3 is skipped here and n falls out for its
        // null value, leaving a and b.
        if (k->kind != YamlNode::Kind::Str) continue;
        if (auto value = yaml_to_value(*v)) map.insert(k->text, std::move(*value));
      }
      return core::PropertyValue(std::move(map));
    }
    case YamlNode::Kind::Null:
    case YamlNode::Kind::Invalid:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velkor::markdown::parse

// Key texts of values and rows; see key.h for the form and the reasons behind it.
#include "query/exec/key.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/uuid.h"
#include "query/exec/row.h"

namespace velkor::query {
namespace {

// --- Readable part. ---

void readable_float(double d, std::string& out) {
  out += "f:";
  // The sign and payload bits of a NaN never reach the text. This has to agree with `exact`, which
  // also folds every NaN into one pattern; otherwise one group could get two texts.
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    // Correctly rounded from the exact value to ten fraction digits (as printf's "%.10f", but
    // independent of the process's locale).
    fmt::format_to(std::back_inserter(out), "{:.10f}", d);
  }
}

// Declared ahead because lists hold values and values hold lists: `readable_list` and `readable`
// call each other, one level of recursion per level of nesting.
void readable(const RuntimeValue& v, std::string& out);

// Element texts are joined as they are, so a comma inside a string looks like a separator: the
// one-element list of "a,s:b" and the two-element list of "a" and "b" both give `[s:a,s:b]`. Only
// the element count in the exact part separates them.
void readable_list(const ValueList& l, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < l.size(); ++i) {
    if (i) out += ',';
    readable(l[i], out);
  }
  out += ']';
}

void readable(const RuntimeValue& v, std::string& out) {
  using K = RuntimeValue::Kind;
  // There is no default branch. A kind added without a case here would append nothing, and in
  // `exact` it would leave only its kind byte, so all its values would fall into one group. Extend
  // both switches together.
  switch (v.kind()) {
    case K::Null:
      out += "<null>";
      return;
    case K::Bool:
      out += *v.get_if<bool>() ? "true" : "false";
      return;
    case K::Integer:
      // The digits are not padded, so byte order is not numeric order: `i:10` sorts before `i:9`,
      // and negatives come before the rest because '-' is below the digits.
      fmt::format_to(std::back_inserter(out), "i:{}", *v.get_if<std::int64_t>());
      return;
    case K::Float:
      readable_float(*v.get_if<double>(), out);
      return;
    case K::String:
      out += "s:";
      out += *v.get_if<std::string>();
      return;
    case K::List:
      readable_list(*v.get_if<ValueList>(), out);
      return;
    case K::Map: {
      out += '{';
      bool first = true;
      // Entries are written in the map's iteration order, here and in `exact`, so equal maps share
      // a key only when they iterate alike.
      for (const auto& [k, e] : *v.get_if<ValueMap>()) {
        if (!first) out += ',';
        first = false;
        out += k;
        out += ':';
        readable(e, out);
      }
      out += '}';
      return;
    }
    case K::Node:
      out += "n:" + v.as_node()->id.to_string();
      return;
    case K::Rel: {
      const RelValue& r = *v.as_rel();
      out += "r:" + r.edge_type + ":" + r.src.to_string() + "->" + r.dst.to_string();
      return;
    }
    case K::Date:
      fmt::format_to(std::back_inserter(out), "d:{}", v.get_if<core::Date>()->days);
      return;
    case K::DateTime:
      fmt::format_to(std::back_inserter(out), "dt:{}", v.get_if<core::DateTime>()->micros);
      return;
    case K::Bytes:
      // Contents are left out, so byte strings of equal length tie here and are ordered by their
      // exact bytes.
      fmt::format_to(std::back_inserter(out), "b:{}", v.get_if<Bytes>()->size());
      return;
    case K::Vector:
      fmt::format_to(std::back_inserter(out), "v:{}", v.get_if<FloatVector>()->size());
      return;
    case K::Path:
      out += "p:";
      readable_list(v.get_if<Path>()->elements, out);
      return;
  }
}

// Appends `text` with 0x00 -> 0x01 0x01 and 0x01 -> 0x01 0x02.
void append_escaped(std::string_view text, std::string& out) {
  // Both bytes must be rewritten: if 0x01 stayed bare, an original 0x01 0x01 would read the same
  // as an escaped NUL. Bytes from 0x02 up pass through and still sort above both pairs.
  for (char c : text) {
    if (c == '\0' || c == '\x01') {
      out += '\x01';
      out += c == '\0' ? '\x01' : '\x02';
    } else {
      out += c;
    }
  }
}

// --- Exact part: a self-delimiting encoding, so distinct values give distinct bytes. It lives
// only in memory for the length of a query, so native byte order is fine. ---

void put_count(std::uint64_t n, std::string& out) {
  // Seven bits per byte, low group first, with the top bit set on all but the last byte, so a
  // reader knows where the count ends. 300 becomes 0xAC 0x02; 0 is a single zero byte.
  while (n >= 0x80) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

template <class T>
void put_raw(T x, std::string& out) {
  char buf[sizeof(T)];
  std::memcpy(buf, &x, sizeof(T));
  out.append(buf, sizeof(T));
}

void put_text(std::string_view s, std::string& out) {
  // The length goes first because the text may hold any byte. "ab" then "c" gives 2ab1c, while "a"
  // then "bc" gives 1a2bc.
  put_count(s.size(), out);
  out += s;
}

void put_id(const core::NodeId& id, std::string& out) {
  out.append(reinterpret_cast<const char*>(id.bytes().data()), 16);
}

void exact(const RuntimeValue& v, std::string& out) {
  using K = RuntimeValue::Kind;
  // The leading kind byte keeps values of different kinds apart even when their payload bytes
  // match, such as an Integer 0 and a Float 0.0, both eight zero bytes.
  out += static_cast<char>(v.kind());
  switch (v.kind()) {
    case K::Null:
      return;
    case K::Bool:
      out += *v.get_if<bool>() ? '\1' : '\0';
      return;
    case K::Integer:
      put_raw(*v.get_if<std::int64_t>(), out);
      return;
    case K::Float: {
      double d = *v.get_if<double>();
      // Every NaN is one group; -0.0 and 0.0 are two (their readable parts differ too).
      put_raw(std::isnan(d) ? std::uint64_t{0x7ff8000000000000} : std::bit_cast<std::uint64_t>(d),
              out);
      return;
    }
    case K::String:
      put_text(*v.get_if<std::string>(), out);
      return;
    case K::List:
    case K::Path: {
      const ValueList& l =
          v.kind() == K::List ? *v.get_if<ValueList>() : v.get_if<Path>()->elements;
      // The count marks where a nested list stops: [[1],2] starts with count 2 and [[1,2]] with
      // count 1, though both hold the same integers in the same order.
      put_count(l.size(), out);
      for (const auto& e : l) exact(e, out);
      return;
    }
    case K::Map: {
      const ValueMap& m = *v.get_if<ValueMap>();
      put_count(m.size(), out);
      for (const auto& [k, e] : m) {
        put_text(k, out);
        exact(e, out);
      }
      return;
    }
    case K::Node:
      put_id(v.as_node()->id, out);
      return;
    case K::Rel: {
      const RelValue& r = *v.as_rel();
      // Parallel edges of one type between the same two nodes therefore get the same key.
      put_text(r.edge_type, out);
      put_id(r.src, out);
      put_id(r.dst, out);
      return;
    }
    case K::Date:
      put_raw(v.get_if<core::Date>()->days, out);
      return;
    case K::DateTime:
      put_raw(v.get_if<core::DateTime>()->micros, out);
      return;
    case K::Bytes:
      put_text(std::string_view(reinterpret_cast<const char*>(v.get_if<Bytes>()->data()),
                                v.get_if<Bytes>()->size()),
               out);
      return;
    case K::Vector: {
      const FloatVector& vec = *v.get_if<FloatVector>();
      put_count(vec.size(), out);
      for (float f : vec) {
        // IEEE equality: 0.0 and -0.0 alike, all NaNs alike.
        std::uint32_t bits = std::isnan(f) ? 0x7fc00000u : f == 0.0f ? 0u : std::bit_cast<std::uint32_t>(f);
        put_raw(bits, out);
      }
      return;
    }
  }
}

// Escapes, in place, the bytes of `out` from `start` on (as append_escaped). Most texts hold
// neither byte and are left as they are.
void escape_from(std::size_t start, std::string& out) {
  // The explicit length 2 matters: built from the literal alone, the view would stop at the
  // leading NUL and be empty, and nothing would ever be escaped.
  if (out.find_first_of(std::string_view("\0\x01", 2), start) == std::string::npos) return;
  // The tail is copied out first, since `append_escaped` writes into the same string it would
  // otherwise be reading.
  std::string text = out.substr(start);
  out.resize(start);
  append_escaped(text, out);
}

}  // namespace

std::string readable_key_text(const RuntimeValue& v) {
  std::string out;
  readable(v, out);
  return out;
}

void RuntimeValue::append_key(std::string& out) const {
  // `out` may already hold earlier keys, whose separators must not be escaped again, so only the
  // bytes added from here on are rewritten.
  const std::size_t start = out.size();
  readable(*this, out);
  escape_from(start, out);
  // Added after the escaping, or it would itself turn into 0x01 0x01. As the lowest byte it puts
  // `s:a` before `s:ab`.
  out += '\0';
  exact(*this, out);
}

void RuntimeValue::append_exact_key(std::string& out) const { exact(*this, out); }

std::string RuntimeValue::key_string() const {
  std::string out;
  append_key(out);
  return out;
}

std::string Row::key_string() const {
  std::string out;
  for (const auto& [name, value] : bindings_) {
    out += name;
    out += '=';
    readable(value, out);
    out += ';';
  }
  escape_from(0, out);
  out += '\0';
  // Names are written again with their lengths, because a name or string containing '=' or ';' can
  // make two different rows read alike in the first part.
  for (const auto& [name, value] : bindings_) {
    put_text(name, out);
    exact(value, out);
  }
  return out;
}

std::expected<core::NodeId, ExecError> node_id_from_value(const RuntimeValue& v, Span span) {
  // A Node gives its id directly; only strings are parsed. Null has no case of its own and ends in
  // the type error below.
  if (const NodeValue* n = v.as_node()) return n->id;
  if (const std::string* s = v.get_if<std::string>()) {
    auto bytes = platform::text::parse_uuid(*s);
    if (!bytes) {
      return std::unexpected(ExecError::eval(fmt::format("invalid NodeId `{}`: {}", *s, bytes.error()), span));
    }
    return core::NodeId(*bytes);
  }
  return std::unexpected(ExecError::eval(
      fmt::format("NodeId must be a UUID string or Node, got {}", v.type_name()), span));
}

}  // namespace velkor::query

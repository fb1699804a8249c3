// A small value tree over the project's JSON reader, for the few GCS answers that are easier to
// read as a tree than field by field (metadata, listings, tokens, key files). Numbers keep their
// text, because GCS writes sizes and generations as strings and they are only ever read back as
// unsigned integers; parse errors name a position, never the text, which may hold a private key.
#include "platform/objstore/cloud/gcs_json.h"

#include <charconv>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::platform::objstore::gcs_json {

namespace {

// Numbers keep their text: GCS writes sizes and generations as strings, and a number is only
// ever read back as an unsigned integer.
std::string number_text(const json::Number& n) {
  switch (n.kind) {
    case json::Number::Kind::PosInt: return std::to_string(n.u);
    case json::Number::Kind::NegInt: return std::to_string(n.i);
    case json::Number::Kind::Float: return std::to_string(n.f);
  }
  return {};
}

json::Result<Value> read_value(json::Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(kind.error());
  Value v;
  switch (*kind) {
    case json::ValueKind::Null:
      if (auto ok = r.read_null(); !ok) return std::unexpected(ok.error());
      return v;
    case json::ValueKind::Bool: {
      auto b = r.read_bool();
      if (!b) return std::unexpected(b.error());
      v.kind = Value::Kind::Bool;
      v.boolean = *b;
      return v;
    }
    case json::ValueKind::Number: {
      auto n = r.read_number();
      if (!n) return std::unexpected(n.error());
      v.kind = Value::Kind::Number;
      v.text = number_text(*n);
      return v;
    }
    case json::ValueKind::String: {
      auto s = r.read_string();
      if (!s) return std::unexpected(s.error());
      v.kind = Value::Kind::String;
      v.text = std::move(*s);
      return v;
    }
    case json::ValueKind::Array: {
      v.kind = Value::Kind::Array;
      if (auto ok = r.begin_array(); !ok) return std::unexpected(ok.error());
      while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return v;
        auto item = read_value(r);
        if (!item) return item;
        v.items.push_back(std::move(*item));
      }
    }
    case json::ValueKind::Object: {
      v.kind = Value::Kind::Object;
      if (auto ok = r.begin_object(); !ok) return std::unexpected(ok.error());
      while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) return v;
        auto member = read_value(r);
        if (!member) return member;
        v.members.insert_or_assign(std::move(**key), std::move(*member));
      }
    }
  }
  return v;
}

// Made at load, not at a first use that a fork could catch half-way in another thread.
const Value kNull;

}  // namespace

const Value& Value::operator[](std::string_view name) const {
  if (kind != Kind::Object) return kNull;
  auto it = members.find(std::string(name));
  return it == members.end() ? kNull : it->second;
}

std::optional<std::string> Value::str() const {
  if (kind == Kind::String || kind == Kind::Number) return text;
  return std::nullopt;
}

std::optional<uint64_t> Value::u64() const {
  if (kind != Kind::String && kind != Kind::Number) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::expected<Value, std::string> parse(std::string_view text) {
  json::Reader reader(text);
  auto v = read_value(reader);
  if (v) {
    if (auto done = reader.finish(); !done) return std::unexpected("invalid JSON: " + done.error().to_string());
    return std::move(*v);
  }
  return std::unexpected("invalid JSON: " + v.error().to_string());
}

std::string quote(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

}  // namespace velkor::platform::objstore::gcs_json

// The compact writer. It tracks whether a comma is due, so that callers only state structure;
// floats are written with the shortest text that reads back to the same value, and non-finite
// floats as null, since JSON has no spelling for them; strings escape only what JSON requires,
// so text passes through byte for byte.
#include "platform/json/writer.h"

#include <fmt/format.h>

#include "platform/text/float_text.h"

namespace velkor::platform::json {

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Runs of characters that need no escape are appended whole: most text has no escape at all.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    auto b = static_cast<uint8_t>(c);
    if (b >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:  // the other control characters
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void Writer::end_object() {
  out_ += '}';
  first_.pop_back();
}

void Writer::key(std::string_view name) {
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  append_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  out_ += ']';
  first_.pop_back();
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

void Writer::u64(uint64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::i64(int64_t v) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void Writer::f64(double v) {
  before_value();
  out_ += text::float_json_text(v);
}

void Writer::f32(float v) {
  before_value();
  out_ += text::float_json_text(v);
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::byte_array(std::span<const uint8_t> bytes) {
  begin_array();
  for (uint8_t b : bytes) u64(b);
  end_array();
}

}  // namespace velkor::platform::json

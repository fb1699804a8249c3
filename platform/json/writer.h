// The compact JSON writer: no whitespace anywhere, members and elements separated by a comma.
//
// The writer places the commas itself; the caller states the structure (begin/end, key, value)
// in order. Floats use the engine's exact float texts (NaN and the infinities become null);
// strings escape only what JSON requires: the quotation mark, the backslash, \b \t \n \f \r
// and every other byte below 0x20 as \u00xx (lower-case hex). Everything else, the solidus,
// 0x7F and non-ASCII bytes included, is written unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::platform::json {

// Appends `s` as a JSON string (quotes included) to `out`.
void append_string(std::string& out, std::string_view s);

class Writer {
 public:
  void begin_object();
  void end_object();
  // The member name; the next value written is its value.
  void key(std::string_view name);
  void begin_array();
  void end_array();

  void string(std::string_view s);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void f32(float v);
  void boolean(bool v);
  void null();
  // An array of bytes as decimal integers 0 to 255.
  void byte_array(std::span<const uint8_t> bytes);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One entry per open container: true until its first member or element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace velkor::platform::json

// Thrift compact protocol: the encoding of Parquet's file and page metadata.
//
// Field header: one byte (delta << 4 | type) when the field id is 1..15 above the previous
// field of the struct, else the type byte followed by the id as a zigzag varint i16. Types:
// 1 true, 2 false (a boolean field carries its value in the type; a boolean inside a list,
// set or map is one byte of its own), 3 byte, 4 i16, 5 i32, 6 i64,
// 7 double, 8 binary, 9 list, 10 set, 11 map, 12 struct; 0 ends a struct. Integers are zigzag
// varints, binary is a varint length and the bytes, a list header is (size << 4 | element
// type) or (0xF0 | element type) followed by the size as a varint.
//
// The reader checks every length against the bytes left and limits nesting, so a damaged
// footer or page header gives an error, never an out-of-bounds read or deep recursion.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/parquet/errors.h"

namespace velkor::platform::parquet::thrift {

enum Type : uint8_t {
  kStop = 0, kTrue = 1, kFalse = 2, kByte = 3, kI16 = 4, kI32 = 5, kI64 = 6, kDouble = 7,
  kBinary = 8, kList = 9, kSet = 10, kMap = 11, kStruct = 12,
};

class Writer {
 public:
  std::vector<uint8_t>& out() { return out_; }

  void begin_struct() { last_.push_back(0); }
  void end_struct() {
    out_.push_back(kStop);
    last_.pop_back();
  }
  void field(int16_t id, uint8_t type);
  void field_i32(int16_t id, int32_t v) { field(id, kI32); varint(zigzag(v)); }
  void field_i64(int16_t id, int64_t v) { field(id, kI64); varint(zigzag(v)); }
  void field_i8(int16_t id, int8_t v) { field(id, kByte); out_.push_back(static_cast<uint8_t>(v)); }
  void field_bool(int16_t id, bool v) { field(id, v ? kTrue : kFalse); }
  void field_binary(int16_t id, std::string_view v) { field(id, kBinary); binary(v); }
  void field_struct(int16_t id) { field(id, kStruct); begin_struct(); }
  void field_list(int16_t id, uint8_t elem_type, size_t size) { field(id, kList); list_header(elem_type, size); }

  void list_header(uint8_t elem_type, size_t size);
  void i32(int32_t v) { varint(zigzag(v)); }
  void binary(std::string_view v);

 private:
  static uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
  void varint(uint64_t v);
  std::vector<uint8_t> out_;
  std::vector<int16_t> last_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  size_t position() const { return pos_; }

  // Struct traversal: call begin_struct, then next_field until it returns type kStop.
  void begin_struct() { last_.push_back(0); }
  struct FieldHeader {
    uint8_t type;
    int16_t id;
  };
  std::expected<FieldHeader, ParquetError> next_field();
  std::expected<void, ParquetError> end_struct();

  std::expected<int32_t, ParquetError> i32();
  std::expected<int64_t, ParquetError> i64();
  std::expected<int8_t, ParquetError> i8();
  std::expected<std::string, ParquetError> binary();
  struct ListHeader {
    uint8_t elem_type;
    uint32_t size;
  };
  std::expected<ListHeader, ParquetError> list_header();
  // Skips a value of `type` (a field whose id is unknown to the caller).
  std::expected<void, ParquetError> skip(uint8_t type) { return skip_at(type, 0); }
  // Checks that a field has the expected type; booleans accept both kTrue and kFalse.
  static std::expected<void, ParquetError> expect(const FieldHeader& f, uint8_t type);

 private:
  std::expected<uint64_t, ParquetError> varint();
  std::expected<void, ParquetError> skip_at(uint8_t type, int depth);
  // Skips one element of a list, set or map.
  std::expected<void, ParquetError> skip_element(uint8_t type, int depth);
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::vector<int16_t> last_;
};

}  // namespace velkor::platform::parquet::thrift

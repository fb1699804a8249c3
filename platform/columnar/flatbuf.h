// A minimal FlatBuffers encoder and bounds-checked decoder, enough for Arrow IPC metadata.
//
// Encoding: objects are described as a tree (`FbTable`, strings, vectors) and serialised
// front to back: the root offset first, every child after the object that refers to it (so all
// unsigned offsets point forward), each table's vtable directly before the table. Scalars are
// aligned to their size, vectors of 16-byte structs to 8 bytes.
//
// Decoding never trusts the buffer: every offset, vtable and vector length is checked against
// the buffer before use, and a failure is a `ColumnarError::ipc`.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/columnar/errors.h"

namespace velkor::platform::columnar::fb {

struct Object;
using ObjectPtr = std::shared_ptr<const Object>;

struct Table {
  struct Slot {
    uint16_t id;
    std::vector<uint8_t> scalar;  // little-endian bytes of an inline scalar; empty for an offset
    ObjectPtr child;              // the referenced object for an offset field
  };
  std::vector<Slot> slots;

  Table& add_bool(uint16_t id, bool v) { return add_scalar(id, static_cast<uint8_t>(v)); }
  template <typename T>
  Table& add_scalar(uint16_t id, T v) {
    std::vector<uint8_t> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    slots.push_back({id, std::move(b), nullptr});
    return *this;
  }
  Table& add_child(uint16_t id, ObjectPtr child) {
    slots.push_back({id, {}, std::move(child)});
    return *this;
  }
};

struct String {
  std::string value;
};
struct TableVector {
  std::vector<ObjectPtr> items;
};
// A vector of inline structs, each `struct_size` bytes, aligned to `align`.
struct StructVector {
  std::vector<uint8_t> bytes;
  uint32_t count = 0;
  uint32_t align = 8;
};

struct Object {
  std::variant<Table, String, TableVector, StructVector> value;
};

ObjectPtr make(Table t);
ObjectPtr make_string(std::string s);
ObjectPtr make_vector(std::vector<ObjectPtr> items);
ObjectPtr make_struct_vector(std::vector<uint8_t> bytes, uint32_t count, uint32_t align);

// Serialises a buffer whose root is `root` (a table). The result's size is a multiple of 8.
std::vector<uint8_t> finish(const ObjectPtr& root);

// Decoding.
class TableView {
 public:
  // The root table of a buffer.
  static std::expected<TableView, ColumnarError> root(std::span<const uint8_t> buf);

  bool has(uint16_t id) const { return field_pos(id) != 0; }
  // Where the table starts in its buffer.
  uint32_t position() const { return pos_; }
  // Where the object named by offset field `id` starts; 0 when the field is absent.
  std::expected<uint32_t, ColumnarError> target(uint16_t id) const { return deref(id); }
  template <typename T>
  std::expected<T, ColumnarError> scalar(uint16_t id, T def) const {
    uint32_t off = field_pos(id);
    if (off == 0) return def;
    if (auto r = check(off, sizeof(T)); !r) return std::unexpected(r.error());
    T v;
    std::memcpy(&v, buf_.data() + off, sizeof(T));
    return v;
  }
  std::expected<std::optional<TableView>, ColumnarError> table(uint16_t id) const;
  std::expected<std::optional<std::string_view>, ColumnarError> string(uint16_t id) const;
  // Elements of a vector of tables.
  std::expected<std::vector<TableView>, ColumnarError> tables(uint16_t id) const;
  // Raw bytes of a vector of fixed-size structs and its element count.
  std::expected<std::pair<std::span<const uint8_t>, uint32_t>, ColumnarError> structs(
      uint16_t id, uint32_t struct_size) const;

 private:
  TableView(std::span<const uint8_t> buf, uint32_t pos) : buf_(buf), pos_(pos) {}
  static std::expected<TableView, ColumnarError> at(std::span<const uint8_t> buf, uint64_t pos);
  std::expected<void, ColumnarError> check(uint64_t pos, uint64_t size) const;
  // Absolute position of a field, 0 when absent.
  uint32_t field_pos(uint16_t id) const;
  // Follows the offset stored in field `id`; 0 when absent.
  std::expected<uint32_t, ColumnarError> deref(uint16_t id) const;

  std::span<const uint8_t> buf_;
  uint32_t pos_ = 0;
  uint32_t vtable_ = 0;
  uint16_t vtable_size_ = 0;
  uint16_t table_size_ = 0;
};

}  // namespace velkor::platform::columnar::fb

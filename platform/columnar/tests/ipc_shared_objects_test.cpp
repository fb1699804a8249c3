// Schemas whose flatbuffer names one object from many offsets: a decoder that copied the object
// per offset (or read it again per offset) would turn kilobytes into gigabytes or minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/columnar/ipc_message.h"

namespace velkor::platform::columnar {
namespace {

// A flatbuffer written by hand, front to back, so offsets can name any later object. Every table
// field is a 4-byte slot (scalars in its low bytes).
class RawFlatbuffer {
 public:
  RawFlatbuffer() : b_(4, 0) {}

  struct Table {
    uint32_t pos;
    std::vector<uint32_t> slots;  // one per field, in the order given
  };
  Table table(const std::vector<std::pair<uint16_t, uint32_t>>& fields) {
    uint16_t ids = 0;
    for (const auto& f : fields) ids = std::max<uint16_t>(ids, static_cast<uint16_t>(f.first + 1));
    std::vector<uint16_t> offsets(ids, 0);
    for (size_t k = 0; k < fields.size(); ++k) offsets[fields[k].first] = static_cast<uint16_t>(4 + 4 * k);
    const uint32_t vt = size();
    put16(static_cast<uint16_t>(4 + 2 * ids));
    put16(static_cast<uint16_t>(4 + 4 * fields.size()));
    for (uint16_t o : offsets) put16(o);
    Table t{size(), {}};
    put32(t.pos - vt);
    for (const auto& f : fields) {
      t.slots.push_back(size());
      put32(f.second);
    }
    return t;
  }
  // A vector of `n` offset slots; slot i is at pos + 4 + 4i.
  uint32_t vector(uint32_t n) {
    uint32_t pos = size();
    put32(n);
    b_.resize(b_.size() + 4 * size_t{n}, 0);
    return pos;
  }
  uint32_t string(const std::string& s) {
    uint32_t pos = size();
    put32(static_cast<uint32_t>(s.size()));
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back(0);
    return pos;
  }
  void point(uint32_t slot, uint32_t target) {
    uint32_t off = target - slot;
    std::memcpy(b_.data() + slot, &off, 4);
  }
  uint32_t size() const { return static_cast<uint32_t>(b_.size()); }

  // The encapsulated message: marker, length, flatbuffer.
  std::vector<uint8_t> framed() const {
    std::vector<uint8_t> out{0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t len = size();
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
    out.insert(out.end(), b_.begin(), b_.end());
    return out;
  }

 private:
  void put16(uint16_t v) { b_.insert(b_.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  void put32(uint32_t v) { b_.insert(b_.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  std::vector<uint8_t> b_;
};

constexpr uint32_t kUtf8 = 5;

// Message {version V5, header_type Schema, header} then Schema {fields, custom_metadata}; returns
// the slots of the schema's fields vector and metadata vector.
struct Skeleton {
  RawFlatbuffer fb;
  uint32_t fields_slot = 0;
  uint32_t metadata_slot = 0;
};
Skeleton skeleton(bool fields, bool metadata) {
  Skeleton s;
  auto msg = s.fb.table({{0, 4}, {1, 1}, {2, 0}});
  s.fb.point(0, msg.pos);
  std::vector<std::pair<uint16_t, uint32_t>> slots;
  if (fields) slots.push_back({1, 0});
  if (metadata) slots.push_back({2, 0});
  auto schema = s.fb.table(slots);
  s.fb.point(msg.slots[2], schema.pos);
  if (fields) s.fields_slot = schema.slots[0];
  if (metadata) s.metadata_slot = schema.slots.back();
  return s;
}

std::vector<uint8_t> field_named_many_times(uint32_t refs) {
  Skeleton s = skeleton(true, false);
  uint32_t v = s.fb.vector(refs);
  s.fb.point(s.fields_slot, v);
  auto field = s.fb.table({{1, 1}, {2, kUtf8}});
  for (uint32_t i = 0; i < refs; ++i) s.fb.point(v + 4 + 4 * i, field.pos);
  return s.fb.framed();
}

// One field whose custom metadata lists the same key-value table `refs` times.
std::vector<uint8_t> metadata_named_many_times(uint32_t refs, size_t value_bytes) {
  Skeleton s = skeleton(true, false);
  uint32_t fields = s.fb.vector(1);
  s.fb.point(s.fields_slot, fields);
  auto field = s.fb.table({{1, 1}, {2, kUtf8}, {6, 0}});
  s.fb.point(fields + 4, field.pos);
  uint32_t items = s.fb.vector(refs);
  s.fb.point(field.slots[2], items);
  auto kv = s.fb.table({{0, 0}, {1, 0}});
  for (uint32_t i = 0; i < refs; ++i) s.fb.point(items + 4 + 4 * i, kv.pos);
  s.fb.point(kv.slots[0], s.fb.string("k"));
  s.fb.point(kv.slots[1], s.fb.string(std::string(value_bytes, 'v')));
  return s.fb.framed();
}

// Schema metadata of `refs` distinct key-value tables that all name one value string.
std::vector<uint8_t> value_string_named_many_times(uint32_t refs, size_t value_bytes) {
  Skeleton s = skeleton(false, true);
  uint32_t items = s.fb.vector(refs);
  s.fb.point(s.metadata_slot, items);
  std::vector<uint32_t> value_slots;
  for (uint32_t i = 0; i < refs; ++i) {
    auto kv = s.fb.table({{1, 0}});
    s.fb.point(items + 4 + 4 * i, kv.pos);
    value_slots.push_back(kv.slots[0]);
  }
  uint32_t value = s.fb.string(std::string(value_bytes, 'v'));
  for (uint32_t slot : value_slots) s.fb.point(slot, value);
  return s.fb.framed();
}

// `refs` top-level fields that all name one field with `children` child offsets (a Utf8 field:
// its children are read and then not used).
std::vector<uint8_t> wide_field_named_many_times(uint32_t refs, uint32_t children) {
  Skeleton s = skeleton(true, false);
  uint32_t top = s.fb.vector(refs);
  s.fb.point(s.fields_slot, top);
  auto list = s.fb.table({{1, 1}, {2, kUtf8}, {5, 0}});
  for (uint32_t i = 0; i < refs; ++i) s.fb.point(top + 4 + 4 * i, list.pos);
  uint32_t kids = s.fb.vector(children);
  s.fb.point(list.slots[2], kids);
  auto child = s.fb.table({{1, 1}, {2, kUtf8}});
  for (uint32_t i = 0; i < children; ++i) s.fb.point(kids + 4 + 4 * i, child.pos);
  return s.fb.framed();
}

TEST(IpcSharedObjects, AnObjectNamedTwiceIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
  } cases[] = {
      {"field named by 1000 offsets", field_named_many_times(1000)},
      // 1000 x 1 MiB of metadata from 1 MiB of input.
      {"key-value named by 1000 offsets", metadata_named_many_times(1000, 1 << 20)},
      {"value string named by 1000 tables", value_string_named_many_times(1000, 1 << 20)},
      // 100,000 x 100,000 child reads when each reference is followed anew.
      {"100,000 fields naming one field of 100,000 children", wide_field_named_many_times(100000, 100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decode_schema_message(c.message);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ColumnarError::Kind::Ipc);
    EXPECT_TRUE(s.error().text().ends_with("named by more than one offset")) << s.error().text();
  }
}

TEST(IpcSharedObjects, DistinctObjectsStillRead) {
  // The same shapes with each object named once decode as before.
  auto one_field = decode_schema_message(field_named_many_times(1));
  ASSERT_TRUE(one_field.has_value()) << one_field.error().text();
  EXPECT_EQ((*one_field)->num_fields(), 1u);
  auto strings = decode_schema_message(value_string_named_many_times(1, 10));
  ASSERT_TRUE(strings.has_value()) << strings.error().text();
  auto one_kv = decode_schema_message(metadata_named_many_times(1, 10));
  ASSERT_TRUE(one_kv.has_value()) << one_kv.error().text();
  EXPECT_EQ((*one_kv)->field(0).metadata, (KeyValueMetadata{{"k", std::string(10, 'v')}}));
  auto list = decode_schema_message(wide_field_named_many_times(1, 1));
  ASSERT_TRUE(list.has_value()) << list.error().text();
  EXPECT_EQ((*list)->field(0).type.id(), TypeId::Utf8);
}

}  // namespace
}  // namespace velkor::platform::columnar

// The FlatBuffers subset Arrow IPC metadata needs, written here because the IPC layer needs only a
// few tables and no generated code. The encoder writes children after
// their parents so that every offset points forward and the layout is easy to verify; the decoder
// checks each offset, vtable and vector length against the buffer before following it, since
// IPC streams reach us from stored objects.
#include "platform/columnar/flatbuf.h"

#include <algorithm>

#include <fmt/format.h>

namespace velkor::platform::columnar::fb {

// The builder functions each wrap one alternative of the Object variant in a const shared node, so
// a finished subtree can be handed to a parent but not changed. Nothing stops two parents from
// holding the same node; the encoder then writes it out once per reference.
ObjectPtr make(Table t) { return std::make_shared<const Object>(Object{std::move(t)}); }
ObjectPtr make_string(std::string s) { return std::make_shared<const Object>(Object{String{std::move(s)}}); }
ObjectPtr make_vector(std::vector<ObjectPtr> items) {
  return std::make_shared<const Object>(Object{TableVector{std::move(items)}});
}
// `count` is stored as given and is not compared with `bytes`, so the caller must pass elements
// already laid out and a matching count: two 16-byte structs are 32 bytes with count 2.
ObjectPtr make_struct_vector(std::vector<uint8_t> bytes, uint32_t count, uint32_t align) {
  return std::make_shared<const Object>(Object{StructVector{std::move(bytes), count, align}});
}

namespace {

// Writes the object tree depth first into one growing buffer. Places are kept as positions, not
// pointers, because appending a child may reallocate `out`. A parent first reserves its offset
// slots, then writes the child, then patches the slot with the position that write() returned.
class Encoder {
 public:
  std::vector<uint8_t> out;

  // Pads so that (size + bias) is a multiple of align.
  void align(size_t a, size_t bias = 0) {
    while ((out.size() + bias) % a != 0) out.push_back(0);
  }
  void put_u32_at(size_t pos, uint32_t v) { std::memcpy(out.data() + pos, &v, 4); }
  // Copies the value in host byte order, so the result is the little-endian layout FlatBuffers
  // requires when the host is little-endian.
  template <typename T>
  void append(T v) {
    size_t p = out.size();
    out.resize(p + sizeof(T));
    std::memcpy(out.data() + p, &v, sizeof(T));
  }

  // Writes `obj` at the end of the buffer and returns its position (the position an offset
  // to it must point at).
  size_t write(const Object& obj) {
    return std::visit([&](const auto& v) { return write_one(v); }, obj.value);
  }

 private:
  size_t write_one(const String& s) {
    align(4);
    size_t pos = out.size();
    // The stored length leaves out the terminating zero that FlatBuffers strings carry: "abc"
    // takes 4 + 3 + 1 bytes and has length 3.
    append<uint32_t>(static_cast<uint32_t>(s.value.size()));
    out.insert(out.end(), s.value.begin(), s.value.end());
    out.push_back(0);
    return pos;
  }

  size_t write_one(const StructVector& v) {
    // The bias of 4 aligns the first struct rather than the count before it. With align 8 and 10
    // bytes written, padding stops at 12, the count takes 12 to 15 and the structs start at 16.
    // The minimum of 4 keeps the count itself aligned.
    align(std::max<uint32_t>(v.align, 4), 4);
    size_t pos = out.size();
    append<uint32_t>(v.count);
    out.insert(out.end(), v.bytes.begin(), v.bytes.end());
    return pos;
  }

  size_t write_one(const TableVector& v) {
    align(4);
    size_t pos = out.size();
    append<uint32_t>(static_cast<uint32_t>(v.items.size()));
    size_t first = out.size();
    // All slots are reserved before the first child is written, because they must follow the count
    // without gaps while children of any size land behind them.
    out.resize(out.size() + 4 * v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      size_t child = write(*v.items[i]);
      size_t slot = first + 4 * i;
      // An offset is relative to its own slot, not to the vector: a slot at 20 whose child is at
      // 48 stores 28.
      put_u32_at(slot, static_cast<uint32_t>(child - slot));
    }
    return pos;
  }

  size_t write_one(const Table& t) {
    // Inline layout: soffset, then fields by descending size so each stays aligned.
    std::vector<const Table::Slot*> order;
    for (const auto& s : t.slots) order.push_back(&s);
    auto size_of = [](const Table::Slot* s) { return s->child ? size_t{4} : s->scalar.size(); };
    // The sort is stable so that fields of equal size keep the order they were added in, which
    // makes the output repeatable for the same input.
    std::stable_sort(order.begin(), order.end(),
                     [&](auto* a, auto* b) { return size_of(a) > size_of(b); });
    // Holds the highest id plus one, which is the number of vtable entries. Ids skipped in between
    // keep the entry 0, which readers take as absent.
    uint16_t max_id = 0;
    size_t max_align = 4;
    for (const auto* s : order) {
      max_id = std::max<uint16_t>(max_id, static_cast<uint16_t>(s->id + 1));
      max_align = std::max(max_align, size_of(s));
    }
    std::vector<uint16_t> field_off(max_id, 0);
    // Starts behind the 4-byte soffset. A table with an int64, an offset, an int16 and a bool
    // places them at 8, 16, 20 and 22, giving an inline size of 23.
    size_t inline_size = 4;
    for (const auto* s : order) {
      size_t sz = size_of(s);
      while (inline_size % sz != 0) ++inline_size;
      field_off[s->id] = static_cast<uint16_t>(inline_size);
      inline_size += sz;
    }
    // vtable right before the table
    size_t vt_size = 4 + 2 * static_cast<size_t>(max_id);
    align(2);
    // The table must start aligned: pad before the vtable so that vtable + vt_size is aligned.
    while ((out.size() + vt_size) % max_align != 0) out.push_back(0);
    size_t vt = out.size();
    append<uint16_t>(static_cast<uint16_t>(vt_size));
    append<uint16_t>(static_cast<uint16_t>(inline_size));
    for (uint16_t off : field_off) append<uint16_t>(off);
    size_t table = out.size();
    out.resize(table + inline_size, 0);
    // The soffset is positive because the vtable comes first; a reader subtracts it from the table
    // position to find the vtable.
    int32_t soff = static_cast<int32_t>(table - vt);
    std::memcpy(out.data() + table, &soff, 4);
    for (const auto* s : order) {
      if (!s->child) std::memcpy(out.data() + table + field_off[s->id], s->scalar.data(), s->scalar.size());
    }
    // Children go last, since the whole inline part must be in place before anything is appended
    // behind it.
    for (const auto* s : order) {
      if (s->child) {
        size_t child = write(*s->child);
        size_t slot = table + field_off[s->id];
        put_u32_at(slot, static_cast<uint32_t>(child - slot));
      }
    }
    return table;
  }
};

}  // namespace

std::vector<uint8_t> finish(const ObjectPtr& root) {
  Encoder e;
  // Reserves the root offset before anything is written, so the alignment of later objects already
  // counts these 4 bytes.
  e.out.resize(4);
  size_t pos = e.write(*root);
  e.put_u32_at(0, static_cast<uint32_t>(pos));
  e.align(8);
  // `e.out` is a member, not a local variable, so without the move the return would copy the
  // buffer.
  return std::move(e.out);
}

namespace {

ColumnarError fb_error(std::string_view what) {
  return ColumnarError::ipc(fmt::format("flatbuffer {}", what));
}

}  // namespace

std::expected<void, ColumnarError> TableView::check(uint64_t pos, uint64_t size) const {
  // Compares by subtraction, so a huge `size` cannot wrap a sum around; the first test keeps the
  // subtraction from underflowing.
  if (pos > buf_.size() || size > buf_.size() - pos) return std::unexpected(fb_error("offset out of bounds"));
  return {};
}

// Both root tables and nested ones are built here, which establishes what field_pos() relies on:
// the vtable and the table's inline part lie inside the buffer.
std::expected<TableView, ColumnarError> TableView::at(std::span<const uint8_t> buf, uint64_t pos) {
  if (pos > buf.size() || buf.size() - pos < 4) return std::unexpected(fb_error("table out of bounds"));
  TableView t(buf, static_cast<uint32_t>(pos));
  int32_t soff;
  std::memcpy(&soff, buf.data() + pos, 4);
  // The soffset is signed, so a vtable may also lie behind its table. With the table at 100, 12
  // gives 88 and -12 gives 112.
  int64_t vt = static_cast<int64_t>(pos) - soff;
  if (vt < 0 || static_cast<uint64_t>(vt) + 4 > buf.size()) return std::unexpected(fb_error("vtable out of bounds"));
  std::memcpy(&t.vtable_size_, buf.data() + vt, 2);
  std::memcpy(&t.table_size_, buf.data() + vt + 2, 2);
  if (t.vtable_size_ < 4 || (t.vtable_size_ & 1) || static_cast<uint64_t>(vt) + t.vtable_size_ > buf.size()) {
    return std::unexpected(fb_error("bad vtable"));
  }
  if (t.table_size_ < 4 || pos + t.table_size_ > buf.size()) return std::unexpected(fb_error("bad table size"));
  t.vtable_ = static_cast<uint32_t>(vt);
  return t;
}

std::expected<TableView, ColumnarError> TableView::root(std::span<const uint8_t> buf) {
  if (buf.size() < 4) return std::unexpected(fb_error("too short"));
  uint32_t pos;
  std::memcpy(&pos, buf.data(), 4);
  return at(buf, pos);
}

uint32_t TableView::field_pos(uint16_t id) const {
  uint32_t entry = 4 + 2u * id;
  // A vtable may end before the requested id, which means the field is absent. With a vtable size
  // of 8, ids 0 and 1 have entries, while id 2 would need 10 bytes.
  if (entry + 2 > vtable_size_) return 0;
  uint16_t off;
  std::memcpy(&off, buf_.data() + vtable_ + entry, 2);
  if (off == 0 || off >= table_size_) return 0;
  return pos_ + off;
}

std::expected<uint32_t, ColumnarError> TableView::deref(uint16_t id) const {
  uint32_t p = field_pos(id);
  if (p == 0) return 0u;
  if (auto r = check(p, 4); !r) return std::unexpected(r.error());
  uint32_t off;
  std::memcpy(&off, buf_.data() + p, 4);
  uint64_t target = uint64_t{p} + off;
  // A stored offset of zero is refused, which leaves the return value 0 free to mean an absent
  // field. The sum is 64-bit so it cannot wrap.
  if (off == 0 || target >= buf_.size()) return std::unexpected(fb_error("offset out of bounds"));
  return static_cast<uint32_t>(target);
}

std::expected<std::optional<TableView>, ColumnarError> TableView::table(uint16_t id) const {
  auto p = deref(id);
  if (!p) return std::unexpected(p.error());
  if (*p == 0) return std::nullopt;
  auto t = at(buf_, *p);
  if (!t) return std::unexpected(t.error());
  return *t;
}

std::expected<std::optional<std::string_view>, ColumnarError> TableView::string(uint16_t id) const {
  auto p = deref(id);
  if (!p) return std::unexpected(p.error());
  if (*p == 0) return std::nullopt;
  if (auto r = check(*p, 4); !r) return std::unexpected(r.error());
  uint32_t len;
  std::memcpy(&len, buf_.data() + *p, 4);
  if (auto r = check(uint64_t{*p} + 4, len); !r) return std::unexpected(r.error());
  // The view points into the buffer and must not outlive it.
  return std::string_view(reinterpret_cast<const char*>(buf_.data()) + *p + 4, len);
}

std::expected<std::vector<TableView>, ColumnarError> TableView::tables(uint16_t id) const {
  std::vector<TableView> out;
  auto p = deref(id);
  if (!p) return std::unexpected(p.error());
  if (*p == 0) return out;
  if (auto r = check(*p, 4); !r) return std::unexpected(r.error());
  uint32_t n;
  std::memcpy(&n, buf_.data() + *p, 4);
  // Checked before the reserve, so a forged count cannot ask for more elements than the buffer has
  // slots for.
  if (auto r = check(uint64_t{*p} + 4, uint64_t{n} * 4); !r) return std::unexpected(r.error());
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t slot = uint64_t{*p} + 4 + 4ull * i;
    uint32_t off;
    std::memcpy(&off, buf_.data() + slot, 4);
    auto t = at(buf_, slot + off);
    if (!t) return std::unexpected(t.error());
    out.push_back(*t);
  }
  return out;
}

std::expected<std::pair<std::span<const uint8_t>, uint32_t>, ColumnarError> TableView::structs(
    uint16_t id, uint32_t struct_size) const {
  auto p = deref(id);
  if (!p) return std::unexpected(p.error());
  if (*p == 0) return std::pair<std::span<const uint8_t>, uint32_t>{{}, 0};
  if (auto r = check(*p, 4); !r) return std::unexpected(r.error());
  uint32_t n;
  std::memcpy(&n, buf_.data() + *p, 4);
  // The product of two 32-bit values fits in 64 bits, so the check sees the true size.
  uint64_t bytes = uint64_t{n} * struct_size;
  if (auto r = check(uint64_t{*p} + 4, bytes); !r) return std::unexpected(r.error());
  return std::pair<std::span<const uint8_t>, uint32_t>{buf_.subspan(*p + 4, bytes), n};
}

}  // namespace velkor::platform::columnar::fb

// Arrow IPC message framing and the schema message. Framing is read defensively: lengths are
// checked against the bytes present, the metadata against its flatbuffer bounds, and the body
// against its declared length. Decoding a schema remembers the objects it has already decoded
// by position, so a crafted flatbuffer that names one large object from many places cannot make
// the decoder copy it once per reference.
#include "platform/columnar/ipc_message.h"

#include <unordered_set>

#include <fmt/format.h>

#include "platform/runtime/no_throw.h"

namespace velkor::platform::columnar {

namespace ipc {

namespace {

// `Type` union members (stored; never renumber).
enum TypeCode : uint8_t {
  // The gaps are types without support here; read_field() reports such codes as unsupported.
  kInt = 2, kFloatingPoint = 3, kBinary = 4, kUtf8 = 5, kBool = 6, kDate = 8, kTimestamp = 10,
  kList = 12, kFixedSizeBinary = 15, kFixedSizeList = 16, kLargeUtf8 = 20,
};
// Both versions are accepted when reading, while message() writes V5.
constexpr int16_t kMetadataV4 = 3;
constexpr int16_t kMetadataV5 = 4;
// Read as a signed length this would be -1, so the marker cannot be mistaken for a valid length.
constexpr uint32_t kContinuation = 0xFFFFFFFFu;
// Bounds the recursion of read_field(), and with it the stack a nested schema can use. Top-level
// fields have depth 0, so depths 0 to 32 are accepted.
constexpr size_t kMaxDepth = 32;

// Writes one table per pair, key at id 0 and value at id 1, in iteration order, which
// read_key_values() restores.
fb::ObjectPtr key_values(const KeyValueMetadata& kv) {
  std::vector<fb::ObjectPtr> items;
  for (const auto& [k, v] : kv) {
    fb::Table t;
    t.add_child(0, fb::make_string(k)).add_child(1, fb::make_string(v));
    items.push_back(fb::make(std::move(t)));
  }
  return fb::make_vector(std::move(items));
}

// Builds the field from two tables: the switch fills the type table and picks its union code, and
// the field table then refers to it. Child fields are built by recursion and belong to the field
// table, not to the type table. The ids and values must stay in step with read_field().
fb::ObjectPtr field_table(const Field& f) {
  fb::Table type;
  uint8_t code = 0;
  std::vector<fb::ObjectPtr> children;
  const DataType& t = f.type;
  switch (t.id()) {
    case TypeId::UInt32: code = kInt; type.add_scalar<int32_t>(0, 32).add_bool(1, false); break;
    case TypeId::UInt64: code = kInt; type.add_scalar<int32_t>(0, 64).add_bool(1, false); break;
    case TypeId::Int32: code = kInt; type.add_scalar<int32_t>(0, 32).add_bool(1, true); break;
    case TypeId::Int64: code = kInt; type.add_scalar<int32_t>(0, 64).add_bool(1, true); break;
    case TypeId::Float32: code = kFloatingPoint; type.add_scalar<int16_t>(0, 1); break;
    case TypeId::Float64: code = kFloatingPoint; type.add_scalar<int16_t>(0, 2); break;
    case TypeId::Binary: code = kBinary; break;
    case TypeId::Utf8: code = kUtf8; break;
    case TypeId::LargeUtf8: code = kLargeUtf8; break;
    case TypeId::Boolean: code = kBool; break;
    // Unit 0 stands for days. It has to be written out because a missing unit is read back as 1,
    // which is not Date32.
    case TypeId::Date32: code = kDate; type.add_scalar<int16_t>(0, 0); break;
    case TypeId::Timestamp:
      code = kTimestamp;
      // The enumerator's numeric value is what gets stored, and the reader casts it back, so the
      // TimeUnit values are part of the format.
      type.add_scalar<int16_t>(0, static_cast<int16_t>(t.time_unit()));
      // An empty timezone is left out, and the reader turns a missing one back into an empty
      // string.
      if (!t.timezone().empty()) type.add_child(1, fb::make_string(t.timezone()));
      break;
    case TypeId::FixedSizeBinary: code = kFixedSizeBinary; type.add_scalar<int32_t>(0, t.byte_width()); break;
    case TypeId::List: code = kList; children.push_back(field_table(t.child())); break;
    case TypeId::FixedSizeList:
      code = kFixedSizeList;
      type.add_scalar<int32_t>(0, t.list_size());
      children.push_back(field_table(t.child()));
      break;
  }
  fb::Table field;
  field.add_child(0, fb::make_string(f.name));
  field.add_bool(1, f.nullable);
  field.add_scalar<uint8_t>(2, code);
  // Written even when it has no fields, as for Utf8, since a FlatBuffers union consists of both
  // the code at id 2 and the value at id 3.
  field.add_child(3, fb::make(std::move(type)));
  // Types without children get an empty vector. Id 4 is passed over because it marks dictionary
  // encoding, which read_field() refuses.
  field.add_child(5, fb::make_vector(std::move(children)));
  if (!f.metadata.empty()) field.add_child(6, key_values(f.metadata));
  return fb::make(std::move(field));
}

// Objects of a schema already decoded, by position. A flatbuffer may name one object from many
// offsets; a schema decoded into values would copy it once per offset (a huge metadata value
// named a thousand times, a field with many children named by every field), so an object named
// twice is refused. Writers never share them: this keeps decoding linear in the buffer's size.
class Claims {
 public:
  std::expected<void, ColumnarError> claim(uint32_t pos) {
    // Zero is what target() returns for an absent field, so it may come up any number of times
    // without counting as sharing.
    if (pos == 0) return {};
    if (!seen_.insert(pos).second) {
      return std::unexpected(ColumnarError::ipc(fmt::format("schema object at {} named by more than one offset", pos)));
    }
    return {};
  }
  // Claims the objects named by offset fields `ids` of table `t`.
  std::expected<void, ColumnarError> claim_fields(const fb::TableView& t, std::initializer_list<uint16_t> ids) {
    // Works on positions alone, before the objects are decoded, so a repeated string or vector is
    // refused before it is copied. The ids must name offset fields, since target() would read a
    // scalar as an offset.
    for (uint16_t id : ids) {
      auto p = t.target(id);
      if (!p) return std::unexpected(p.error());
      if (auto c = claim(*p); !c) return c;
    }
    return {};
  }

 private:
  std::unordered_set<uint32_t> seen_;
};

// The caller must already have claimed the vector at `id`; this claims the pair tables in it and
// their two strings. Absent metadata gives an empty result.
std::expected<KeyValueMetadata, ColumnarError> read_key_values(const fb::TableView& t, uint16_t id, Claims& claims) {
  KeyValueMetadata out;
  auto items = t.tables(id);
  if (!items) return std::unexpected(items.error());
  for (const auto& kv : *items) {
    if (auto c = claims.claim(kv.position()); !c) return std::unexpected(c.error());
    if (auto c = claims.claim_fields(kv, {0, 1}); !c) return std::unexpected(c.error());
    auto k = kv.string(0);
    if (!k) return std::unexpected(k.error());
    auto v = kv.string(1);
    if (!v) return std::unexpected(v.error());
    // A missing key or value becomes an empty string rather than an error. The copies are needed
    // because the views point into the message buffer.
    out.emplace_back(std::string(k->value_or("")), std::string(v->value_or("")));
  }
  return out;
}

template <typename T>
std::expected<T, ColumnarError> scalar(const fb::TableView& t, uint16_t id, T def) {
  return t.scalar<T>(id, def);
}

// Decodes one field and, for list types, its child by recursion. All levels share one `claims`, so
// an object reused anywhere in the schema is found, including a field that names itself as its own
// descendant.
std::expected<Field, ColumnarError> read_field(const fb::TableView& f, size_t depth, Claims& claims) {
  if (depth > kMaxDepth) return std::unexpected(ColumnarError::ipc("fields nested too deeply"));
  // The parent claims just the vector of children, not its elements, so each field claims its own
  // table here.
  if (auto c = claims.claim(f.position()); !c) return std::unexpected(c.error());
  // Ids 0, 3, 5 and 6 hold offsets; 1 and 2 are scalars and must stay out of this list.
  if (auto c = claims.claim_fields(f, {0, 3, 5, 6}); !c) return std::unexpected(c.error());
  auto name = f.string(0);
  if (!name) return std::unexpected(name.error());
  auto nullable = scalar<uint8_t>(f, 1, 0);
  if (!nullable) return std::unexpected(nullable.error());
  auto code = scalar<uint8_t>(f, 2, 0);
  if (!code) return std::unexpected(code.error());
  if (f.has(4)) return std::unexpected(ColumnarError::unsupported("dictionary-encoded field"));
  auto type_table = f.table(3);
  if (!type_table) return std::unexpected(type_table.error());
  // Yields bounds-checked views; a child is decoded into a Field only when child_field() is
  // called, so children of a non-list type are ignored.
  auto children = f.tables(5);
  if (!children) return std::unexpected(children.error());
  auto metadata = read_key_values(f, 6, claims);
  if (!metadata) return std::unexpected(metadata.error());
  std::string field_name(name->value_or(""));

  // Kept as a lambda so that the single-child rule and the recursion apply to the two list types
  // alone.
  auto child_field = [&]() -> std::expected<Field, ColumnarError> {
    if (children->size() != 1) {
      return std::unexpected(ColumnarError::ipc(fmt::format("list field {} without one child", field_name)));
    }
    return read_field((*children)[0], depth + 1, claims);
  };
  // Called just for types with parameters, so a Utf8 or Bool field without a type table is still
  // accepted.
  auto need_type = [&]() -> std::expected<fb::TableView, ColumnarError> {
    if (!*type_table) return std::unexpected(ColumnarError::ipc(fmt::format("field {} has no type", field_name)));
    return **type_table;
  };

  // Stays empty for an unknown code and also for a known code with parameters that have no
  // DataType here, such as a 16-bit Int. Both cases end in the unsupported error after the switch.
  std::optional<DataType> type;
  switch (*code) {
    case kInt: {
      auto tt = need_type();
      if (!tt) return std::unexpected(tt.error());
      auto bits = scalar<int32_t>(*tt, 0, 0);
      auto is_signed = scalar<uint8_t>(*tt, 1, 0);
      if (!bits || !is_signed) return std::unexpected(ColumnarError::ipc("bad Int type"));
      if (*bits == 32) type = *is_signed ? DataType::int32() : DataType::uint32();
      else if (*bits == 64) type = *is_signed ? DataType::int64() : DataType::uint64();
      break;
    }
    case kFloatingPoint: {
      auto tt = need_type();
      if (!tt) return std::unexpected(tt.error());
      auto precision = scalar<int16_t>(*tt, 0, 0);
      if (!precision) return std::unexpected(precision.error());
      if (*precision == 1) type = DataType::float32();
      else if (*precision == 2) type = DataType::float64();
      break;
    }
    case kBinary: type = DataType::binary(); break;
    case kUtf8: type = DataType::utf8(); break;
    case kLargeUtf8: type = DataType::large_utf8(); break;
    case kBool: type = DataType::boolean(); break;
    case kDate: {
      auto tt = need_type();
      if (!tt) return std::unexpected(tt.error());
      // The default 1 is the format's milliseconds unit, so a Date without a stored unit is
      // reported as unsupported instead of being taken for days.
      auto unit = scalar<int16_t>(*tt, 0, 1);
      if (!unit) return std::unexpected(unit.error());
      if (*unit == 0) type = DataType::date32();
      break;
    }
    case kTimestamp: {
      auto tt = need_type();
      if (!tt) return std::unexpected(tt.error());
      auto unit = scalar<int16_t>(*tt, 0, 0);
      if (!unit) return std::unexpected(unit.error());
      // The timezone can be claimed only once the code is known to be Timestamp: in an Int type,
      // id 1 is the signedness scalar, not an offset.
      if (auto c = claims.claim_fields(*tt, {1}); !c) return std::unexpected(c.error());
      auto tz = tt->string(1);
      if (!tz) return std::unexpected(tz.error());
      // The range is tested before the cast, so no TimeUnit is made from a number outside 0 to 3.
      if (*unit >= 0 && *unit <= 3) {
        type = DataType::timestamp(static_cast<TimeUnit>(*unit), std::string(tz->value_or("")));
      }
      break;
    }
    case kFixedSizeBinary: {
      auto tt = need_type();
      if (!tt) return std::unexpected(tt.error());
      auto width = scalar<int32_t>(*tt, 0, 0);
      if (!width) return std::unexpected(width.error());
      // A width of zero is refused here, whereas a fixed-size list below may have size 0.
      if (*width <= 0) return std::unexpected(ColumnarError::ipc("fixed-size binary width not positive"));
      type = DataType::fixed_size_binary(*width);
      break;
    }
    case kList: {
      auto child = child_field();
      if (!child) return std::unexpected(child.error());
      type = DataType::list(std::move(*child));
      break;
    }
    case kFixedSizeList: {
      auto tt = need_type();
      if (!tt) return std::unexpected(tt.error());
      auto size = scalar<int32_t>(*tt, 0, 0);
      if (!size) return std::unexpected(size.error());
      if (*size < 0) return std::unexpected(ColumnarError::ipc("negative fixed-size list size"));
      auto child = child_field();
      if (!child) return std::unexpected(child.error());
      type = DataType::fixed_size_list(std::move(*child), *size);
      break;
    }
    default: break;
  }
  if (!type) {
    return std::unexpected(ColumnarError::unsupported(
        fmt::format("Arrow type code {} of field {}", static_cast<int>(*code), field_name)));
  }
  return Field(std::move(field_name), std::move(*type), *nullable != 0, std::move(*metadata));
}

}  // namespace

// Uses the ids that schema_from() reads: 0 for endianness, 1 for fields, 2 for metadata. Empty
// metadata is left out and reads back as empty.
fb::ObjectPtr schema_table(const Schema& schema) {
  std::vector<fb::ObjectPtr> fields;
  for (const auto& f : schema.fields()) fields.push_back(field_table(f));
  fb::Table t;
  t.add_scalar<int16_t>(0, 0);  // little endian
  t.add_child(1, fb::make_vector(std::move(fields)));
  if (!schema.metadata().empty()) t.add_child(2, key_values(schema.metadata()));
  return fb::make(std::move(t));
}

// `body_length` is a promise: the caller must place that many bytes right after the framed
// metadata, since read_message() uses it to find the next message.
fb::ObjectPtr message(MessageKind kind, fb::ObjectPtr header, int64_t body_length) {
  fb::Table m;
  m.add_scalar<int16_t>(0, kMetadataV5);
  m.add_scalar<uint8_t>(1, static_cast<uint8_t>(kind));
  m.add_child(2, std::move(header));
  m.add_scalar<int64_t>(3, body_length);
  return fb::make(std::move(m));
}

void append_message(std::vector<uint8_t>& out, const fb::ObjectPtr& msg) {
  // finish() returns a multiple of 8, and the loop below pads further so that the 8-byte prefix
  // plus metadata fills whole 64-byte blocks. Metadata of 200 bytes grows to 248, so a message
  // that starts on a 64-byte boundary has its body on one too.
  std::vector<uint8_t> meta = fb::finish(msg);
  while ((8 + meta.size()) % 64 != 0) meta.push_back(0);
  uint32_t marker = kContinuation;
  // The length includes the padding, so a reader that skips it lands exactly on the body.
  int32_t len = static_cast<int32_t>(meta.size());
  size_t p = out.size();
  out.resize(p + 8);
  std::memcpy(out.data() + p, &marker, 4);
  std::memcpy(out.data() + p + 4, &len, 4);
  out.insert(out.end(), meta.begin(), meta.end());
}

// Has three outcomes: a message, no message at the end of the stream, or an error. The returned
// position is where the next call should start. A message at 0 with 248 bytes of metadata and a
// 128-byte body has its body at 256 and the next position at 384.
std::expected<MessageAt, ColumnarError> read_message(std::span<const uint8_t> in, uint64_t pos) {
  if (pos >= in.size()) return MessageAt{std::nullopt, pos};
  if (in.size() - pos < 4) return std::unexpected(ColumnarError::ipc("truncated message prefix"));
  uint32_t word;
  std::memcpy(&word, in.data() + pos, 4);
  pos += 4;
  // Older streams have no marker, so a first word with any other value is already the length.
  if (word == kContinuation) {
    if (in.size() - pos < 4) return std::unexpected(ColumnarError::ipc("truncated message length"));
    std::memcpy(&word, in.data() + pos, 4);
    pos += 4;
  }
  int32_t len = static_cast<int32_t>(word);
  // A zero length is the end-of-stream mark; the returned position lies behind it.
  if (len == 0) return MessageAt{std::nullopt, pos};
  // The sign is tested first because a negative length would turn into a huge value in the
  // unsigned comparison.
  if (len < 0 || static_cast<uint64_t>(len) > in.size() - pos) {
    return std::unexpected(ColumnarError::ipc(fmt::format("message length {} beyond the input", len)));
  }
  // Cutting out the metadata makes flatbuffer positions relative to it and keeps offsets inside
  // from reaching into the body or the next message.
  auto meta = in.subspan(pos, static_cast<size_t>(len));
  auto root = fb::TableView::root(meta);
  if (!root) return std::unexpected(root.error());
  auto version = root->scalar<int16_t>(0, 0);
  if (!version) return std::unexpected(version.error());
  if (*version != kMetadataV4 && *version != kMetadataV5) {
    return std::unexpected(ColumnarError::unsupported(fmt::format("IPC metadata version {}", *version)));
  }
  auto kind = root->scalar<uint8_t>(1, 0);
  if (!kind) return std::unexpected(kind.error());
  auto header = root->table(2);
  if (!header) return std::unexpected(header.error());
  if (!*header) return std::unexpected(ColumnarError::ipc("message without header"));
  auto body = root->scalar<int64_t>(3, 0);
  if (!body) return std::unexpected(body.error());
  // From here `pos` is the start of the body. The length check above ensures that it does not pass
  // the end of the input, which the subtraction below relies on.
  pos += static_cast<uint64_t>(len);
  if (*body < 0 || static_cast<uint64_t>(*body) > in.size() - pos) {
    return std::unexpected(ColumnarError::ipc(fmt::format("message body of {} bytes beyond the input", *body)));
  }
  // Tested before the cast to MessageKind. Framing is checked earlier, so a message of another
  // kind with an overlong body reports the body error.
  if (*kind < 1 || *kind > 3) {
    return std::unexpected(ColumnarError::unsupported(fmt::format("IPC message kind {}", *kind)));
  }
  // The table views refer to `in`, so the input must stay alive for as long as the message is
  // used.
  RawMessage m{*root, static_cast<MessageKind>(*kind), **header, pos, static_cast<uint64_t>(*body)};
  return MessageAt{m, pos + static_cast<uint64_t>(*body)};
}

std::expected<SchemaPtr, ColumnarError> schema_from(const fb::TableView& schema) {
  auto endianness = schema.scalar<int16_t>(0, 0);
  if (!endianness) return std::unexpected(endianness.error());
  // A missing endianness reads as 0, little endian. Nothing here swaps bytes, so other values are
  // refused.
  if (*endianness != 0) return std::unexpected(ColumnarError::unsupported("big-endian IPC data"));
  Claims claims;
  // Claims the two top-level vectors; read_field() and read_key_values() claim what lies inside
  // them. One Claims object covers the whole schema, so a string shared between a field and the
  // schema metadata is refused as well.
  if (auto c = claims.claim_fields(schema, {1, 2}); !c) return std::unexpected(c.error());
  auto fields = schema.tables(1);
  if (!fields) return std::unexpected(fields.error());
  std::vector<Field> out;
  for (const auto& f : *fields) {
    auto field = read_field(f, 0, claims);
    if (!field) return std::unexpected(field.error());
    out.push_back(std::move(*field));
  }
  auto metadata = read_key_values(schema, 2, claims);
  if (!metadata) return std::unexpected(metadata.error());
  return std::make_shared<const Schema>(std::move(out), std::move(*metadata));
}

}  // namespace ipc

std::vector<uint8_t> encode_schema_message(const Schema& schema) {
  std::vector<uint8_t> out;
  // The body length is 0 because a schema message consists of metadata alone.
  ipc::append_message(out, ipc::message(MessageKind::Schema, ipc::schema_table(schema), 0));
  return out;
}

std::expected<SchemaPtr, ColumnarError> decode_schema_message(std::span<const uint8_t> bytes) {
  // Decoding allocates strings, vectors and the claim set in proportion to the input, so it runs
  // inside no_throw with `exhausted` as the error to build.
  return runtime::no_throw(ColumnarError::exhausted, [&]() -> std::expected<SchemaPtr, ColumnarError> {
    auto m = ipc::read_message(bytes, 0);
    if (!m) return std::unexpected(m.error());
    // Empty input and an end-of-stream mark give no message and fail here too. Bytes behind the
    // first message are not looked at.
    if (!m->message || m->message->kind != MessageKind::Schema) {
      return std::unexpected(ColumnarError::ipc("not a schema message"));
    }
    return ipc::schema_from(m->message->header);
  });
}

}  // namespace velkor::platform::columnar

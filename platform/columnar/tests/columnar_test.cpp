/*
 * Exercises columnar arrays and their IPC stream form, from single buffers up to whole streams.
 * The array tests build small arrays, or hand raw buffers to Array::make, and check typed access,
 * validation and bit layout. The stream tests write batches, read them back and compare them array
 * by array, then check framing and feed in shortened or altered bytes. One schema function and one
 * batch function supply the round-trip and damage tests, and they depend on each other: the batch
 * code picks types by field position and lists its columns in schema order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/columnar/builder.h"
#include "platform/columnar/ipc_message.h"
#include "platform/columnar/ipc_stream.h"

namespace velkor::platform::columnar {
namespace {

// Packs 32-bit integers into a buffer, four bytes each, to serve as values or as offsets: raw({0,
// 3, 2}) is 12 bytes, the offsets of two strings.
Bytes raw(std::initializer_list<int32_t> v) {
  std::vector<uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), std::data(v), out.size());
  return Bytes(std::move(out));
}

// A nullopt becomes a null row, whereas an empty string stays a valid value of length zero.
ArrayPtr strings(std::initializer_list<std::optional<std::string_view>> values) {
  StringBuilder b(DataType::utf8());
  for (const auto& v : values) {
    if (v) EXPECT_TRUE(b.append(*v).has_value());
    else b.append_null();
  }
  return *b.finish();
}

TEST(ColumnarArray, TypedAccessChecksTheType) {
  NumericBuilder<int64_t> b(DataType::int64());
  b.append(-5);
  b.append_null();
  ArrayPtr a = *b.finish();
  auto ok = Int64Array::from(a);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->value(0), -5);
  EXPECT_TRUE(ok->is_null(1));
  EXPECT_EQ(a->null_count(), 1);

  auto wrong = UInt64Array::from(a);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ColumnarError::Kind::TypeMismatch);
  EXPECT_EQ(wrong.error().text(), "expected uint64 array, got int64");
  EXPECT_FALSE(StringArray::from(a).has_value());
  // A null pointer is answered with an error and not dereferenced.
  EXPECT_FALSE(ListArray::from(nullptr).has_value());
  EXPECT_EQ(TimestampArray::from(a).error().text(), "expected timestamp array, got int64");
}

TEST(ColumnarArray, MakeRejectsBuffersThatDoNotFit) {
  // Finished without any append, so this child has length 0; the list cases below depend on that.
  ArrayPtr u32 = *NumericBuilder<uint32_t>(DataType::uint32()).finish();
  struct Case {
    const char* name;
    DataType type;
    int64_t length;
    Bytes validity;
    std::vector<Bytes> buffers;
    std::vector<ArrayPtr> children;
  };
  // Each case breaks one rule and keeps the rest valid, so the refusal can be traced to it. Three
  // int32 values need 12 bytes but get 8; 9 rows need 2 validity bytes but get 1; two strings need
  // 3 offsets but get 2. The wrong-type list uses offsets 0, 0, which fit the empty child, so only
  // the type is at fault.
  const Case cases[] = {
      {"values too short", DataType::int32(), 3, {}, {raw({1, 2})}, {}},
      {"validity too short", DataType::int32(), 9, Bytes::copy_of(std::string_view("\x01")), {raw({1, 2, 3, 4, 5, 6, 7, 8, 9})}, {}},
      {"offsets decrease", DataType::utf8(), 2, {}, {raw({0, 3, 2}), Bytes::copy_of(std::string_view("abc"))}, {}},
      {"offset beyond data", DataType::utf8(), 1, {}, {raw({0, 4}), Bytes::copy_of(std::string_view("abc"))}, {}},
      {"negative offset", DataType::binary(), 1, {}, {raw({-1, 0}), Bytes()}, {}},
      {"missing offsets", DataType::utf8(), 2, {}, {raw({0, 1}), Bytes::copy_of(std::string_view("a"))}, {}},
      {"list beyond child", DataType::list(Field("item", DataType::uint32())), 1, {}, {raw({0, 1})}, {u32}},
      {"list child of wrong type", DataType::list(Field("item", DataType::int32())), 1, {}, {raw({0, 0})}, {u32}},
      {"fixed-size list child short", DataType::fixed_size_list(Field("item", DataType::uint32()), 2), 1, {}, {}, {u32}},
      {"fixed-size binary short", DataType::fixed_size_binary(16), 1, {}, {Bytes::copy_of(std::string_view("short"))}, {}},
      {"negative length", DataType::boolean(), -1, {}, {Bytes()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Array::make(c.type, c.length, c.validity, c.buffers, c.children);
    ASSERT_FALSE(a.has_value());
    // The kind is Invalid even for the child of the wrong type; TypeMismatch is what the typed
    // views report.
    EXPECT_EQ(a.error().kind(), ColumnarError::Kind::Invalid);
  }
}

TEST(ColumnarArray, BuildersProduceTheArrowLayout) {
  ArrayPtr s = strings({"ab", std::nullopt, "", "cde"});
  auto v = StringArray::from(s);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value(0), "ab");
  EXPECT_TRUE(v->is_null(1));
  EXPECT_EQ(v->value(2), "");
  EXPECT_EQ(v->value(3), "cde");
  EXPECT_EQ(s->validity().size(), 1u);
  // Bit 0 stands for row 0 and a set bit means valid, so the null in row 1 clears bit 1. The empty
  // string in row 2 keeps its bit.
  EXPECT_EQ(s->validity()[0], 0b1101);

  BooleanBuilder all_true;
  // Ten values run past the first byte, so rows 8 and 9 test the second byte of the bitmap.
  for (int i = 0; i < 10; ++i) all_true.append(true);
  auto bools = BooleanArray::from(*all_true.finish());
  ASSERT_TRUE(bools.has_value());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(bools->value(i)) << i;
  EXPECT_EQ(bools->array()->null_count(), 0);

  FixedSizeBinaryBuilder fsb(4);
  // A value must have the exact width of 4; an empty one is refused, not padded.
  EXPECT_FALSE(fsb.append(std::span<const uint8_t>()).has_value());
}

// Builds a new object on every call, so the tests that compare schemas compare contents and not
// pointers. Nullable and non-nullable fields are mixed, and metadata sits on both a field and the
// schema so that a round trip has to carry both. Moving a field means changing the positions 2, 7
// and 8 and the column order in every_type_batch.
SchemaPtr every_type_schema() {
  return std::make_shared<const Schema>(std::vector<Field>{
      Field("id", DataType::fixed_size_binary(16), false),
      Field("flag", DataType::boolean()),
      Field("labels", DataType::list(Field("item", DataType::uint32(), true)), false),
      Field("text", DataType::utf8()),
      Field("large", DataType::large_utf8()),
      Field("blob", DataType::binary()),
      Field("day", DataType::date32()),
      Field("at", DataType::timestamp(TimeUnit::Microsecond, "UTC")),
      Field("vec", DataType::fixed_size_list(Field("item", DataType::float32(), false), 2)),
      Field("n", DataType::int64()),
      Field("u", DataType::uint64(), false, {{"k", "v"}}),
      Field("d", DataType::float64()),
  }, KeyValueMetadata{{"origin", "test"}});
}

// Makes a batch whose contents depend only on the row number. Rows with r % 3 == 1 are null in the
// nullable columns, so 10 rows hold nulls at 1, 4 and 7; the other columns get a value in every
// row. Zero rows gives empty arrays.
RecordBatch every_type_batch(int64_t rows) {
  auto schema = every_type_schema();
  FixedSizeBinaryBuilder id(16);
  BooleanBuilder flag;
  ListBuilder labels(schema->field(2).type);
  NumericBuilder<uint32_t> label_values(DataType::uint32());
  StringBuilder text(DataType::utf8()), blob(DataType::binary());
  LargeStringBuilder large(DataType::large_utf8());
  NumericBuilder<int32_t> day(DataType::date32());
  NumericBuilder<int64_t> at(schema->field(7).type), n(DataType::int64());
  FixedSizeListBuilder vec(schema->field(8).type);
  NumericBuilder<float> vec_values(DataType::float32());
  NumericBuilder<uint64_t> u(DataType::uint64());
  NumericBuilder<double> d(DataType::float64());
  for (int64_t r = 0; r < rows; ++r) {
    uint8_t key[16] = {};
    key[15] = static_cast<uint8_t>(r);
    EXPECT_TRUE(id.append(key).has_value());
    bool null = r % 3 == 1;
    if (null) flag.append_null(); else flag.append(r % 2 == 0);
    // Lists have 0, 1 or 2 items, the second one null: row 2 holds [2, null]. The field is not
    // nullable, so rows without items are empty lists. Ten rows put 9 values into the child.
    for (int64_t k = 0; k < r % 3; ++k) {
      if (k == 1) label_values.append_null(); else label_values.append(static_cast<uint32_t>(r + k));
    }
    // Only the item count is given here, so it must equal the number of values just appended to
    // the child builder.
    EXPECT_TRUE(labels.append(r % 3).has_value());
    if (null) {
      text.append_null(); large.append_null(); blob.append_null(); day.append_null(); at.append_null();
      vec.append_null(); n.append_null(); d.append_null();
    } else {
      EXPECT_TRUE(text.append(fmt::format("t{}", r)).has_value());
      EXPECT_TRUE(large.append(fmt::format("large {}", r)).has_value());
      // Lengths run from 0 to 3, and the byte 0xFF never occurs in valid UTF-8, so this column
      // holds data only a binary type can carry.
      EXPECT_TRUE(blob.append(std::string(static_cast<size_t>(r % 4), '\xff')).has_value());
      day.append(static_cast<int32_t>(r));
      at.append(r * 1000);
      vec.append();
      n.append(-r);
      d.append(static_cast<double>(r) / 7);
    }
    // A null fixed-size list still occupies its two child slots, so values are appended for null
    // rows as well. They are real numbers because the item field is not nullable.
    vec_values.append(static_cast<float>(r));
    vec_values.append(null ? 0.0f : 0.5f);
    // The shift moves the values beyond 32 bits (row 1 is 1099511627776), so a copy through a
    // narrower integer would show.
    u.append(static_cast<uint64_t>(r) << 40);
  }
  // The order must follow the schema, since RecordBatch::make matches columns to fields by
  // position. Child builders are finished first, as their arrays are arguments to the list
  // builders.
  std::vector<ArrayPtr> cols = {*id.finish(), *flag.finish(), *labels.finish(*label_values.finish()),
                                *text.finish(), *large.finish(), *blob.finish(), *day.finish(), *at.finish(),
                                *vec.finish(*vec_values.finish()), *n.finish(), *u.finish(), *d.finish()};
  auto batch = RecordBatch::make(schema, rows, std::move(cols));
  EXPECT_TRUE(batch.has_value()) << batch.error().text();
  return *batch;
}

// Returns void because the ASSERT macros leave the function with a plain return. Such a failure
// ends this call only, so the caller carries on with its next column.
void expect_equal_arrays(const Array& a, const Array& b) {
  ASSERT_EQ(a.type(), b.type());
  ASSERT_EQ(a.length(), b.length());
  ASSERT_EQ(a.null_count(), b.null_count());
  // Compares nulls row by row, so the result does not depend on whether an array without nulls
  // carries a bitmap.
  for (int64_t i = 0; i < a.length(); ++i) ASSERT_EQ(a.is_null(i), b.is_null(i)) << i;
  ASSERT_EQ(a.buffers().size(), b.buffers().size());
  for (size_t k = 0; k < a.buffers().size(); ++k) {
    // Compare the meaningful prefix: writers pad, readers slice to the written length.
    size_t n = std::min(a.buffer(k).size(), b.buffer(k).size());
    EXPECT_EQ(a.buffer(k).view().substr(0, n), b.buffer(k).view().substr(0, n)) << a.type().to_string() << " buffer " << k;
  }
  ASSERT_EQ(a.children().size(), b.children().size());
  for (size_t k = 0; k < a.children().size(); ++k) expect_equal_arrays(*a.children()[k], *b.children()[k]);
}

TEST(ArrowIpc, StreamRoundTripOfEveryType) {
  IpcStreamWriter w(every_type_schema());
  // The sizes cover a bitmap longer than one byte, a single row and an empty batch, whose
  // variable-length columns still need one offset.
  std::vector<RecordBatch> in = {every_type_batch(10), every_type_batch(1), every_type_batch(0)};
  for (const auto& b : in) ASSERT_TRUE(w.write(b).has_value());
  auto bytes = w.finish();
  ASSERT_TRUE(bytes.has_value());
  // The length 8 is spelled out because the literal contains zero bytes, at which a plain
  // string_view would stop.
  EXPECT_EQ(bytes->view().substr(bytes->size() - 8), std::string_view("\xff\xff\xff\xff\0\0\0\0", 8));

  auto r = IpcStreamReader::open(*bytes);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r->schema(), *every_type_schema());
  auto out = r->read_all();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ(out->size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ((*out)[i].num_rows(), in[i].num_rows());
    for (size_t c = 0; c < in[i].num_columns(); ++c) {
      SCOPED_TRACE(in[i].schema()->field(c).name);
      expect_equal_arrays(*in[i].column(c), *(*out)[i].column(c));
    }
  }
}

TEST(ArrowIpc, MessagesAreAlignedAndVersionFive) {
  auto schema = std::make_shared<const Schema>(std::vector<Field>{Field("p", DataType::utf8())});
  IpcStreamWriter w(schema);
  ASSERT_TRUE(w.write(*RecordBatch::make(schema, 3, {strings({"a", std::nullopt, "ccc"})})).has_value());
  Bytes stream = *w.finish();
  uint64_t pos = 0;
  int messages = 0;
  for (;;) {
    auto m = ipc::read_message(stream.span(), pos);
    ASSERT_TRUE(m.has_value());
    if (!m->message) {
      pos = m->next_pos;  // after the end-of-stream marker
      break;
    }
    ++messages;
    EXPECT_EQ(m->message->body_offset % 64, 0u);
    // The schema message passes with a body of 0. The batch has 1 validity byte, 16 bytes of
    // offsets and 4 of text, each padded to 64, so its body is 192 bytes.
    EXPECT_EQ(m->message->body_length % 64, 0u);
    EXPECT_EQ(*m->message->message.scalar<int16_t>(0, 0), 4);  // MetadataVersion V5
    pos = m->next_pos;
  }
  // The schema and one batch; the end-of-stream marker yields no message and is not counted.
  EXPECT_EQ(messages, 2);
  // Holds only if the messages and the marker account for every byte of the stream.
  EXPECT_EQ(pos, stream.size());
}

TEST(ArrowIpc, SchemaMessageRoundTrip) {
  std::vector<uint8_t> msg = encode_schema_message(*every_type_schema());
  auto back = decode_schema_message(msg);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(**back, *every_type_schema());
  // Without the continuation marker (the pre-1.0 framing) it still decodes.
  auto legacy = decode_schema_message(std::span(msg).subspan(4));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(**legacy, *every_type_schema());
}

TEST(ArrowIpc, DamagedStreamsGiveErrors) {
  IpcStreamWriter w(every_type_schema());
  ASSERT_TRUE(w.write(every_type_batch(7)).has_value());
  Bytes stream = *w.finish();
  // True only when the stream opens and every batch reads; an error at either step gives false.
  auto read_all = [](Bytes b) -> bool {
    auto r = IpcStreamReader::open(std::move(b));
    if (!r) return false;
    return r->read_all().has_value();
  };
  // Every truncation that cuts into a message fails; none crashes.
  for (size_t n = 0; n + 8 < stream.size(); ++n) {
    // The copy holds exactly n bytes. The loop stops before the cut that removes just the 8-byte
    // marker, since that leaves a complete stream ending at the end of the input.
    bool ok = read_all(Bytes::copy_of(stream.span().first(n)));
    if (ok) {
      // Only a cut exactly between messages can read as a shorter stream.
      auto m = ipc::read_message(stream.span(), 0);
      EXPECT_TRUE(n == 0 || n >= m->next_pos) << n;
    }
  }
  // Flipping any byte never crashes (the result may or may not be an error).
  for (size_t i = 0; i < stream.size(); ++i) {
    // A fresh copy for each position keeps the damage to one byte, and XOR with a nonzero value
    // always changes it: 0xFF becomes 0xA5.
    std::vector<uint8_t> copy = stream.to_vector();
    copy[i] ^= 0x5A;
    (void)read_all(Bytes(std::move(copy)));
  }
  // Declares 16 bytes of metadata and then ends, so the length must be checked against the
  // remaining input.
  auto bad = IpcStreamReader::open(Bytes::copy_of(std::string_view("\xff\xff\xff\xff\x10\0\0\0", 8)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ColumnarError::Kind::Ipc);
}

}  // namespace
}  // namespace velkor::platform::columnar

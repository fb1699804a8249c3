// Arrow IPC stream writer and reader over whole in-memory buffers.
//
// The writer lays each batch out as the format asks (one field node per array, depth first, and
// its buffers padded to 64 bytes), writing an empty validity buffer when nothing is null, so that
// any Arrow implementation reads our streams. The reader maps buffers as slices of the input
// instead of copying them, and checks everything the stream declares before it is used: every
// field node's counts, every buffer's place inside its message body, the nesting depth, and the
// null count against the validity bitmap (Array::make checks the buffer sizes against the type).
// Dictionary batches and compressed buffers are refused, as this system never writes them. An
// allocation failure while reading becomes a ColumnarError rather than an exception.
#include "platform/columnar/ipc_stream.h"

#include <fmt/format.h>

#include "platform/columnar/ipc_message.h"
#include "platform/runtime/no_throw.h"

namespace velkor::platform::columnar {

namespace {

// Padding unit for body buffers. The body starts empty and add_buffer fills it up to a multiple of
// this, so every recorded offset and the final body length are multiples of 64. A 5-byte buffer at
// offset 0 puts the next one at 64, while its recorded length stays 5.
constexpr size_t kAlign = 64;

// Collects one batch's body and the two struct lists that describe it. Nothing in a node or buffer
// entry says which array it belongs to, so the order of the add calls is the only link, and
// BodyReader must consume entries in exactly this order.
struct BodyWriter {
  std::vector<uint8_t> body;
  std::vector<uint8_t> nodes;    // FieldNode structs
  std::vector<uint8_t> buffers;  // Buffer structs
  uint32_t node_count = 0;
  uint32_t buffer_count = 0;

  static void put64(std::vector<uint8_t>& v, int64_t x) {
    size_t p = v.size();
    v.resize(p + 8);
    std::memcpy(v.data() + p, &x, 8);
  }
  void add_node(int64_t length, int64_t nulls) {
    put64(nodes, length);
    put64(nodes, nulls);
    ++node_count;
  }
  // The offset is taken before the bytes go in, and the size is recorded without padding. A size
  // of zero still writes an entry but never touches `data`, which may then be null.
  void add_buffer(const uint8_t* data, size_t size) {
    put64(buffers, static_cast<int64_t>(body.size()));
    put64(buffers, static_cast<int64_t>(size));
    ++buffer_count;
    if (size > 0) body.insert(body.end(), data, data + size);
    while (body.size() % kAlign != 0) body.push_back(0);
  }
  void add_validity(const Array& a) {
    // The empty entry keeps the position of the buffers after it; leaving it out would shift every
    // later one. With nulls present, one bit per row is written, so 9 rows take 2 bytes.
    if (a.null_count() == 0) add_buffer(nullptr, 0);
    else add_buffer(a.validity().data(), static_cast<size_t>((a.length() + 7) / 8));
  }

  // Writes offsets and data of a variable-length array. The last offset is the number of data
  // bytes in use, so spare bytes behind it are not written: offsets 0, 2, 5 give n = 2, 12 bytes
  // of 32-bit offsets and 5 bytes of data. An empty array must still hold one offset, because
  // entry n is read.
  template <typename Offset>
  void add_var(const Array& a) {
    size_t n = static_cast<size_t>(a.length());
    add_buffer(a.buffer(0).data(), (n + 1) * sizeof(Offset));
    Offset last;
    std::memcpy(&last, a.buffer(0).data() + n * sizeof(Offset), sizeof(Offset));
    add_buffer(a.buffer(1).data(), static_cast<size_t>(last));
  }

  // Recurses depth first: the array's own node, validity and offsets come before its child's. A
  // fixed-size list adds no buffer besides validity, since its child positions follow from the
  // list size. The default case covers fixed-width values, so three int32 values take 12 bytes.
  void add_array(const Array& a) {
    add_node(a.length(), a.null_count());
    add_validity(a);
    size_t n = static_cast<size_t>(a.length());
    switch (a.type().id()) {
      // Booleans are packed as bits, so the byte width used by the default case does not apply.
      case TypeId::Boolean: add_buffer(a.buffer(0).data(), (n + 7) / 8); break;
      case TypeId::Utf8:
      case TypeId::Binary: add_var<int32_t>(a); break;
      case TypeId::LargeUtf8: add_var<int64_t>(a); break;
      case TypeId::List:
        add_buffer(a.buffer(0).data(), (n + 1) * 4);
        add_array(*a.children()[0]);
        break;
      case TypeId::FixedSizeList: add_array(*a.children()[0]); break;
      default: add_buffer(a.buffer(0).data(), n * static_cast<size_t>(a.type().fixed_width())); break;
    }
  }
};

}  // namespace

// Writes the schema message at once, so a stream without batches is complete after finish(). The
// schema must not be null, and it is read through `schema_` because the parameter has been moved
// from by then.
IpcStreamWriter::IpcStreamWriter(SchemaPtr schema) : schema_(std::move(schema)) {
  ipc::append_message(out_, ipc::message(MessageKind::Schema, ipc::schema_table(*schema_), 0));
}

std::expected<void, ColumnarError> IpcStreamWriter::write(const RecordBatch& batch) {
  if (finished_) return std::unexpected(ColumnarError::invalid_argument("IPC stream already finished"));
  // Compares by value, so an equal schema held by another pointer is accepted. Batch messages
  // carry no types; a differing batch would be decoded with the wrong layout.
  if (!(*batch.schema() == *schema_)) {
    return std::unexpected(ColumnarError::invalid_argument(fmt::format(
        "batch schema {} differs from stream schema {}", batch.schema()->to_string(), schema_->to_string())));
  }
  BodyWriter w;
  for (const auto& column : batch.columns()) w.add_array(*column);
  fb::Table rb;
  rb.add_scalar<int64_t>(0, batch.num_rows());
  rb.add_child(1, fb::make_struct_vector(std::move(w.nodes), w.node_count, 8));
  rb.add_child(2, fb::make_struct_vector(std::move(w.buffers), w.buffer_count, 8));
  // The metadata states the body length and precedes the body, which is why the whole body is
  // built in memory before anything is appended to `out_`. Field 3 stays unset, which marks the
  // buffers as uncompressed.
  ipc::append_message(out_, ipc::message(MessageKind::RecordBatch, fb::make(std::move(rb)),
                                         static_cast<int64_t>(w.body.size())));
  out_.insert(out_.end(), w.body.begin(), w.body.end());
  return {};
}

std::expected<Bytes, ColumnarError> IpcStreamWriter::finish() {
  if (finished_) return std::unexpected(ColumnarError::invalid_argument("IPC stream already finished"));
  finished_ = true;
  const uint8_t eos[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  out_.insert(out_.end(), eos, eos + 8);
  return Bytes(std::move(out_));
}

std::expected<IpcStreamReader, ColumnarError> IpcStreamReader::open(Bytes stream) {
  return runtime::no_throw(ColumnarError::exhausted, [&] { return open_unguarded(std::move(stream)); });
}

std::expected<IpcStreamReader, ColumnarError> IpcStreamReader::open_unguarded(Bytes stream) {
  auto m = ipc::read_message(stream.span(), 0);
  if (!m) return std::unexpected(m.error());
  // Empty input or a lone end-of-stream marker yields no message and is refused here, since a
  // reader cannot exist without a schema.
  if (!m->message || m->message->kind != MessageKind::Schema) {
    return std::unexpected(ColumnarError::ipc("stream does not start with a schema message"));
  }
  auto schema = ipc::schema_from(m->message->header);
  if (!schema) return std::unexpected(schema.error());
  uint64_t next = m->next_pos;
  return IpcStreamReader(std::move(stream), std::move(*schema), next);
}

namespace {

// Counterpart of BodyWriter. The two cursors run across all columns of a batch, so one instance
// must serve the whole batch, with columns read in schema order. The spans point into the stream's
// memory and do not own it.
struct BodyReader {
  Bytes body;
  std::span<const uint8_t> nodes;
  uint32_t node_count;
  std::span<const uint8_t> buffers;
  uint32_t buffer_count;
  uint32_t next_node = 0;
  uint32_t next_buffer = 0;

  std::expected<std::pair<int64_t, int64_t>, ColumnarError> node() {
    if (next_node >= node_count) return std::unexpected(ColumnarError::ipc("too few field nodes"));
    int64_t v[2];
    std::memcpy(v, nodes.data() + 16 * next_node++, 16);
    // More nulls than rows is impossible, so a node of {3, 4} is refused along with negative
    // counts.
    if (v[0] < 0 || v[1] < 0 || v[1] > v[0]) return std::unexpected(ColumnarError::ipc("bad field node"));
    return std::pair{v[0], v[1]};
  }
  std::expected<Bytes, ColumnarError> buffer() {
    if (next_buffer >= buffer_count) return std::unexpected(ColumnarError::ipc("too few buffers"));
    int64_t v[2];
    std::memcpy(v, buffers.data() + 16 * next_buffer++, 16);
    // The offset is checked first so that the subtraction cannot wrap, and offset plus length is
    // never computed, as it could overflow. In a 128-byte body, offset 64 with length 64 passes
    // and length 65 fails.
    if (v[0] < 0 || v[1] < 0 || static_cast<uint64_t>(v[0]) > body.size() ||
        static_cast<uint64_t>(v[1]) > body.size() - static_cast<uint64_t>(v[0])) {
      return std::unexpected(ColumnarError::ipc("buffer outside the message body"));
    }
    return body.slice(static_cast<size_t>(v[0]), static_cast<size_t>(v[1]));
  }

  std::expected<ArrayPtr, ColumnarError> array(const DataType& type, size_t depth) {
    // Columns start at depth 0, and the limit bounds the recursion whatever type the stream's
    // schema declares.
    if (depth > 32) return std::unexpected(ColumnarError::ipc("arrays nested too deeply"));
    auto n = node();
    if (!n) return std::unexpected(n.error());
    auto [length, nulls] = *n;
    auto validity = buffer();
    if (!validity) return std::unexpected(validity.error());
    if (nulls > 0 && validity->empty()) return std::unexpected(ColumnarError::ipc("nulls without a validity buffer"));
    // A declared count of zero drops any bitmap that came along, so its bits are not compared with
    // the count.
    if (nulls == 0) *validity = Bytes();
    std::vector<Bytes> bufs;
    std::vector<ArrayPtr> children;
    auto take = [&](size_t count) -> std::expected<void, ColumnarError> {
      for (size_t i = 0; i < count; ++i) {
        auto b = buffer();
        if (!b) return std::unexpected(b.error());
        bufs.push_back(std::move(*b));
      }
      return {};
    };
    // Starts out as success, which is what a fixed-size list relies on, as it takes no buffer of
    // its own before its child.
    std::expected<void, ColumnarError> r;
    switch (type.id()) {
      case TypeId::Utf8:
      case TypeId::Binary:
      case TypeId::LargeUtf8: r = take(2); break;
      case TypeId::List:
      case TypeId::FixedSizeList: {
        if (type.id() == TypeId::List) r = take(1);
        if (!r) break;
        auto child = array(type.child().type, depth + 1);
        if (!child) return std::unexpected(child.error());
        children.push_back(std::move(*child));
        break;
      }
      default: r = take(1); break;
    }
    if (!r) return std::unexpected(r.error());
    auto a = Array::make(type, length, std::move(*validity), std::move(bufs), std::move(children));
    // Reported as an IPC error because the bad sizes come from the stream, not from an argument of
    // the caller.
    if (!a) return std::unexpected(ColumnarError::ipc(a.error().text()));
    if ((*a)->null_count() != nulls) return std::unexpected(ColumnarError::ipc("null count differs from the validity bitmap"));
    return a;
  }
};

}  // namespace

std::expected<std::optional<RecordBatch>, ColumnarError> IpcStreamReader::next() {
  return runtime::no_throw(ColumnarError::exhausted, [&] { return next_unguarded(); });
}

std::expected<std::optional<RecordBatch>, ColumnarError> IpcStreamReader::next_unguarded() {
  // Each pass either returns or ends the stream, and once `done_` is set later calls give nullopt
  // without reading further.
  while (!done_) {
    auto m = ipc::read_message(stream_.span(), pos_);
    if (!m) return std::unexpected(m.error());
    // Advances before the batch is decoded: after an error inside a batch the next call goes on
    // with the following message, while a framing error leaves the position where it was.
    pos_ = m->next_pos;
    if (!m->message) {
      done_ = true;
      break;
    }
    if (m->message->kind == MessageKind::Schema) return std::unexpected(ColumnarError::ipc("second schema message"));
    if (m->message->kind == MessageKind::DictionaryBatch) {
      return std::unexpected(ColumnarError::unsupported("dictionary batches"));
    }
    const fb::TableView& rb = m->message->header;
    auto length = rb.scalar<int64_t>(0, 0);
    if (!length) return std::unexpected(length.error());
    // Checked before the buffers are touched, since compressed bytes would otherwise be taken for
    // values.
    if (rb.has(3)) return std::unexpected(ColumnarError::unsupported("compressed IPC buffers"));
    // Both struct kinds are two 64-bit integers, hence 16 bytes per entry.
    auto nodes = rb.structs(1, 16);
    if (!nodes) return std::unexpected(nodes.error());
    auto buffers = rb.structs(2, 16);
    if (!buffers) return std::unexpected(buffers.error());
    BodyReader body{stream_.slice(m->message->body_offset, m->message->body_length),
                    nodes->first, nodes->second, buffers->first, buffers->second};
    std::vector<ArrayPtr> columns;
    for (const auto& f : schema_->fields()) {
      auto a = body.array(f.type, 0);
      if (!a) return std::unexpected(a.error());
      columns.push_back(std::move(*a));
    }
    auto batch = RecordBatch::make(schema_, *length, std::move(columns));
    if (!batch) return std::unexpected(ColumnarError::ipc(batch.error().text()));
    return std::optional<RecordBatch>(std::move(*batch));
  }
  return std::optional<RecordBatch>();
}

// Collects from the current position on, so batches already taken with next() are not included,
// and an error discards those gathered so far. It has its own guard because growing `out`
// allocates outside the one in next().
std::expected<std::vector<RecordBatch>, ColumnarError> IpcStreamReader::read_all() {
  return runtime::no_throw(ColumnarError::exhausted, [&]() -> std::expected<std::vector<RecordBatch>, ColumnarError> {
    std::vector<RecordBatch> out;
    for (;;) {
      auto b = next();
      if (!b) return std::unexpected(b.error());
      if (!*b) return out;
      out.push_back(std::move(**b));
    }
  });
}

}  // namespace velkor::platform::columnar

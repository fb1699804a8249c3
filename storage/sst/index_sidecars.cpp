// The index side-car codecs. The formats carry no checksum (the table's descriptor names each
// side-car's size, and the bounded read refuses another), so the decoder checks everything it
// relies on: every count against the bytes left before reserving, keys and ids strictly
// ascending (lookups binary-search them), and no bytes after the last entry. A fault names the
// side-car's path and offset, so a damaged object can be found.
#include "storage/sst/index_sidecars.h"

#include "storage/codec/compact_binary.h"
#include "storage/sst/errors.h"

namespace velkor::storage::sidecars {

namespace {

using compact::Reader;
using compact::Writer;

// Writes and reads three layouts that share one shape: an entry count, then each key or label with
// its node id or id list. The encoders add up the exact size first and then write entries in the
// container's own order, without checking it. The decoders share one cursor inside Decoder, so
// calls must follow the layout's field order, and the first fault ends decoding and discards the
// entries built so far. Id lists handed to an encoder must already be strictly ascending, or the
// result will not decode.
size_t ids_size(const std::vector<core::NodeId>& ids) { return 8 + 16 * ids.size(); }

void write_ids(Writer& w, const std::vector<core::NodeId>& ids) {
  w.u64(ids.size());
  for (const core::NodeId& id : ids) w.raw_node_id(id);
}

platform::Bytes finish(Writer&& w) { return platform::Bytes(std::move(w).finish()); }

// Decoding state of one side-car: the reader and the path its faults name.
class Decoder {
 public:
  // The path is kept as a view, so its text must outlive the decoder.
  Decoder(std::string_view path, std::span<const uint8_t> bytes) : path_(path), r_(bytes) {}

  // The read has already run by the time this is called, so the reported offset is where the
  // reader stands after the attempt.
  template <typename T>
  std::expected<T, StorageError> take(Reader::Result<T> v) const {
    if (!v) return std::unexpected(sst_errors::index_sidecar(path_, v.error(), r_.position()));
    return std::move(*v);
  }
  // A count of items at least `min_item` bytes each, checked against the bytes left.
  std::expected<uint64_t, StorageError> count(uint64_t min_item) {
    auto n = take(r_.u64());
    if (!n) return n;
    // Dividing the bytes left, rather than multiplying the count, keeps a huge count from
    // overflowing past the check. With 100 bytes left and 24-byte items, 4 passes and 5 is
    // refused.
    if (*n > r_.remaining() / min_item) return std::unexpected(sst_errors::index_count_exceeds(path_, *n, r_.position()));
    return n;
  }
  std::expected<std::vector<core::NodeId>, StorageError> ids() {
    auto n = count(16);
    if (!n) return std::unexpected(n.error());
    std::vector<core::NodeId> out;
    // Bounded by the input's own size, as count has shown that 16 bytes remain for each id.
    out.reserve(*n);
    for (uint64_t i = 0; i < *n; ++i) {
      auto id = take(r_.raw_node_id());
      if (!id) return std::unexpected(id.error());
      // Strict comparison, so a repeated id is refused as well as a descending one. An empty list
      // passes.
      if (!out.empty() && !(out.back() < *id)) return std::unexpected(sst_errors::index_ids_unsorted(path_, r_.position()));
      out.push_back(*id);
    }
    return out;
  }
  // A null previous marks the first key, which has nothing to be compared with. Later keys must be
  // strictly greater, so duplicates fail here and never reach the index.
  std::expected<std::string, StorageError> key(const std::string* previous) {
    auto k = take(r_.text());
    if (!k) return k;
    if (previous != nullptr && !(*previous < *k)) return std::unexpected(sst_errors::index_keys_unsorted(path_, r_.position()));
    return k;
  }
  // Called once the last entry is read; earlier, the unread entries would count as trailing bytes.
  std::expected<void, StorageError> end() const {
    if (r_.remaining() != 0) return std::unexpected(sst_errors::index_trailing_bytes(path_, r_.remaining(), r_.position()));
    return {};
  }
  StorageError label_ids_unsorted() const { return sst_errors::index_label_ids_unsorted(path_, r_.position()); }
  Reader& reader() { return r_; }

 private:
  std::string_view path_;
  Reader r_;
};

}  // namespace

platform::Bytes encode_unique_index(const UniqueIndex& index) {
  size_t size = 8;
  // Per entry: 8 bytes for the key's length, the key, and a 16-byte id. One 3-byte key makes 8 + 8
  // + 3 + 16 = 35 bytes.
  for (const auto& [key, id] : index) size += 8 + key.size() + 16;
  Writer w(size);
  w.u64(index.size());
  for (const auto& [key, id] : index) {
    w.text(key);
    w.raw_node_id(id);
  }
  return finish(std::move(w));
}

platform::Bytes encode_equality_index(const EqualityIndex& index) {
  size_t size = 8;
  for (const auto& [key, ids] : index) size += 8 + key.size() + ids_size(ids);
  Writer w(size);
  w.u64(index.size());
  for (const auto& [key, ids] : index) {
    w.text(key);
    write_ids(w, ids);
  }
  return finish(std::move(w));
}

platform::Bytes encode_label_index(const LabelIndex& index) {
  size_t size = 8;
  for (const auto& [label, ids] : index) size += 4 + ids_size(ids);
  Writer w(size);
  w.u64(index.size());
  for (const auto& [label, ids] : index) {
    w.u32(label);
    write_ids(w, ids);
  }
  return finish(std::move(w));
}

std::expected<UniqueIndex, StorageError> decode_unique_index(std::string_view path, std::span<const uint8_t> bytes) {
  Decoder d(path, bytes);
  // The smallest entry is an empty key, 8 bytes of length alone, plus its id.
  auto n = d.count(8 + 16);
  if (!n) return std::unexpected(n.error());
  UniqueIndex out;
  const std::string* previous = nullptr;
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = d.key(previous);
    if (!key) return std::unexpected(key.error());
    auto id = d.take(d.reader().raw_node_id());
    if (!id) return std::unexpected(id.error());
    // Points at the key stored in the index, since the local one has been moved from and ends with
    // this iteration. The end hint fits because keys arrive ascending.
    previous = &out.emplace_hint(out.end(), std::move(*key), *id)->first;
  }
  if (auto e = d.end(); !e) return std::unexpected(e.error());
  return out;
}

std::expected<EqualityIndex, StorageError> decode_equality_index(std::string_view path, std::span<const uint8_t> bytes) {
  Decoder d(path, bytes);
  // The smallest entry here is an empty key with an empty id list: two 8-byte lengths.
  auto n = d.count(8 + 8);
  if (!n) return std::unexpected(n.error());
  EqualityIndex out;
  const std::string* previous = nullptr;
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = d.key(previous);
    if (!key) return std::unexpected(key.error());
    auto ids = d.ids();
    if (!ids) return std::unexpected(ids.error());
    previous = &out.emplace_hint(out.end(), std::move(*key), std::move(*ids))->first;
  }
  if (auto e = d.end(); !e) return std::unexpected(e.error());
  return out;
}

std::expected<LabelIndex, StorageError> decode_label_index(std::string_view path, std::span<const uint8_t> bytes) {
  Decoder d(path, bytes);
  // A 4-byte label and the 8-byte length of an empty list, so 12 bytes at least.
  auto n = d.count(4 + 8);
  if (!n) return std::unexpected(n.error());
  LabelIndex out;
  for (uint64_t i = 0; i < *n; ++i) {
    auto label = d.take(d.reader().u32());
    if (!label) return std::unexpected(label.error());
    // The last stored label serves as the previous one, so no pointer is carried. Checking before
    // the ids are read puts the fault's offset just after the offending label.
    if (!out.empty() && out.rbegin()->first >= *label) return std::unexpected(d.label_ids_unsorted());
    auto ids = d.ids();
    if (!ids) return std::unexpected(ids.error());
    out.emplace_hint(out.end(), *label, std::move(*ids));
  }
  if (auto e = d.end(); !e) return std::unexpected(e.error());
  return out;
}

}  // namespace velkor::storage::sidecars

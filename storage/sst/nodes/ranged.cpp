// The byte source of ranged node-table reads. It keeps the blocks it fetched with the table, so
// a large table costs what its reads touch, once: the Parquet reader asks only for the footer and
// the column chunks it decodes, and the blocks under them are fetched several at once through the
// store's multi-range get. The metadata it loads is checked the same way as a whole table's would
// be, so a table refused one way is refused the other way too.
#include "storage/sst/nodes/ranged.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/bytes/memory_block.h"
#include "storage/sst/errors.h"
#include "storage/sst/nodes/layout.h"
#include "storage/sst/nodes/reader.h"

namespace velkor::storage::nodes {

namespace pq = platform::parquet;
namespace os = platform::objstore;

namespace {

using Ranges = std::span<const std::pair<uint64_t, uint64_t>>;

// `ranges` of the object at `key` as the store serves them: one ranged get for a single range when
// `one_range`, else one multi-range get. Nothing is kept.
std::expected<std::vector<platform::Bytes>, pq::ParquetError> fetch(os::ObjectStoreClient& store,
                                                                    const std::string& key,
                                                                    std::span<const os::ByteRange> ranges,
                                                                    bool one_range) {
  if (one_range && ranges.size() == 1) {
    os::GetOptions options;
    options.range = os::GetRange::bounded(ranges[0].start, ranges[0].end);
    auto got = store.get(key, options);
    if (!got) return std::unexpected(pq::ParquetError::external(got.error().to_string()));
    return std::vector<platform::Bytes>{std::move(got->bytes)};
  }
  auto got = store.get_ranges(key, std::vector<os::ByteRange>(ranges.begin(), ranges.end()));
  if (!got) return std::unexpected(pq::ParquetError::external(got.error().to_string()));
  return std::move(*got);
}

std::vector<os::ByteRange> byte_ranges(Ranges ranges) {
  std::vector<os::ByteRange> out;
  out.reserve(ranges.size());
  for (const auto& [offset, length] : ranges) out.push_back({offset, offset + length});
  return out;
}

// The footer's reads: straight ranged gets, kept nowhere (the footer is decoded once and cached as
// metadata; its bytes are no block's business).
class FooterReader final : public pq::RangeReader {
 public:
  FooterReader(os::ObjectStoreClient& store, const std::string& key, uint64_t size)
      : store_(store), key_(key), size_(size) {}
  uint64_t size() const override { return size_; }
  std::expected<platform::Bytes, pq::ParquetError> read_range(uint64_t offset, uint64_t length) override {
    const os::ByteRange range{offset, offset + length};
    auto got = fetch(store_, key_, std::span(&range, 1), true);
    if (!got) return std::unexpected(got.error());
    return std::move(got->front());
  }
  std::expected<std::vector<platform::Bytes>, pq::ParquetError> read_ranges(Ranges ranges) override {
    return fetch(store_, key_, byte_ranges(ranges), false);
  }

 private:
  os::ObjectStoreClient& store_;
  const std::string& key_;
  uint64_t size_;
};

// The pieces joined into one buffer (a range spread over several runs).
platform::Bytes joined(std::span<const platform::Bytes> pieces) {
  size_t total = 0;
  for (const platform::Bytes& p : pieces) total += p.size();
  auto buffer = platform::overwrite_buffer(total);
  size_t at = 0;
  for (const platform::Bytes& p : pieces) {
    std::memcpy(buffer.get() + at, p.data(), p.size());
    at += p.size();
  }
  const uint8_t* data = buffer.get();
  return platform::Bytes::adopt(std::move(buffer), data, total);
}

}  // namespace

std::expected<platform::Bytes, pq::ParquetError> ObjectRangeSource::read_range(uint64_t offset, uint64_t length) {
  const std::pair<uint64_t, uint64_t> range{offset, length};
  auto got = serve(std::span(&range, 1), true);
  if (!got) return std::unexpected(got.error());
  return std::move(got->front());
}

std::expected<std::vector<platform::Bytes>, pq::ParquetError> ObjectRangeSource::read_ranges(Ranges ranges) {
  return serve(ranges, false);
}

std::expected<std::vector<platform::Bytes>, pq::ParquetError> ObjectRangeSource::serve(Ranges ranges, bool one_range) {
  // A request past the known size is not the blocks' to answer: the store answers it as asked
  // (and refuses it with its own text).
  for (const auto& [offset, length] : ranges) {
    if (offset > size_ || length > size_ - offset) return fetch(*store_, key_, byte_ranges(ranges), one_range);
  }
  const uint64_t block_count = (size_ + block_bytes_ - 1) / block_bytes_;
  // The runs of consecutive blocks the request needs and the source lacks.
  std::vector<os::ByteRange> missing;
  {
    std::lock_guard lock(mu_);
    if (owner_.empty()) owner_.assign(block_count, -1);
    std::vector<uint64_t> lacking;
    for (const auto& [offset, length] : ranges) {
      if (length == 0 || joined_.contains({offset, length})) continue;
      for (uint64_t b = offset / block_bytes_; b <= (offset + length - 1) / block_bytes_; ++b) {
        if (owner_[b] < 0) lacking.push_back(b);
      }
    }
    std::sort(lacking.begin(), lacking.end());
    lacking.erase(std::unique(lacking.begin(), lacking.end()), lacking.end());
    for (uint64_t b : lacking) {
      const uint64_t start = b * block_bytes_;
      const uint64_t end = std::min(size_, start + block_bytes_);
      if (!missing.empty() && missing.back().end == start) {
        missing.back().end = end;
      } else {
        missing.push_back({start, end});
      }
    }
  }
  std::vector<Run> fetched;
  if (!missing.empty()) {
    auto got = fetch(*store_, key_, missing, one_range);
    if (!got) return std::unexpected(got.error());
    if (got->size() != missing.size()) return std::unexpected(pq::ParquetError::external("short range read"));
    for (size_t i = 0; i < missing.size(); ++i) {
      if ((*got)[i].size() != missing[i].size()) return std::unexpected(pq::ParquetError::external("short range read"));
      fetched.push_back(Run{missing[i].start, std::move((*got)[i])});
    }
  }
  // Each range's pieces, run by run (one: the range's bytes); joined below, outside the lock.
  std::vector<std::vector<platform::Bytes>> pieces(ranges.size());
  {
    std::lock_guard lock(mu_);
    for (Run& run : fetched) {
      const uint64_t first = run.start / block_bytes_;
      const uint64_t end = first + (run.bytes.size() + block_bytes_ - 1) / block_bytes_;
      // Kept only while no block of it is held: another read may have fetched some meanwhile.
      if (!std::all_of(owner_.begin() + first, owner_.begin() + end, [](int32_t o) { return o < 0; })) continue;
      std::fill(owner_.begin() + first, owner_.begin() + end, static_cast<int32_t>(runs_.size()));
      held_ += run.bytes.size();
      runs_.push_back(run);
    }
    for (size_t i = 0; i < ranges.size(); ++i) {
      const auto [offset, length] = ranges[i];
      if (auto it = joined_.find(ranges[i]); it != joined_.end()) {
        pieces[i].push_back(it->second);
        continue;
      }
      for (uint64_t pos = offset; pos < offset + length;) {
        const int32_t owner = owner_[pos / block_bytes_];
        const Run* run = owner >= 0 ? &runs_[owner] : nullptr;
        for (size_t f = 0; !run && f < fetched.size(); ++f) {
          if (fetched[f].start <= pos && pos < fetched[f].start + fetched[f].bytes.size()) run = &fetched[f];
        }
        assert(run != nullptr);  // every block asked for is held or was just fetched
        const uint64_t take = std::min(offset + length, run->start + run->bytes.size()) - pos;
        pieces[i].push_back(run->bytes.slice(pos - run->start, take));
        pos += take;
      }
    }
  }
  std::vector<platform::Bytes> out;
  out.reserve(ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::vector<platform::Bytes>& p = pieces[i];
    if (p.empty()) {
      out.emplace_back();
    } else if (p.size() == 1) {
      out.push_back(std::move(p.front()));
    } else {
      // Kept once asked twice (a chunk read a page window at a time), so that it is not copied
      // again; a range asked once (a whole read) is not kept beside the runs.
      platform::Bytes whole = joined(p);
      std::lock_guard lock(mu_);
      if (copied_once_.insert(ranges[i]).second) {
        out.push_back(std::move(whole));
        continue;
      }
      auto [it, inserted] = joined_.try_emplace(ranges[i], std::move(whole));
      if (inserted) held_ += it->second.size();
      out.push_back(it->second);
    }
  }
  return out;
}

uint64_t ObjectRangeSource::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::expected<pq::MetadataPtr, pq::ParquetError> ObjectRangeSource::metadata() {
  if (metadata_) return metadata_;
  FooterReader footer(*store_, key_, size_);
  auto md = pq::load_metadata(footer, kMetadataPrefetch);
  if (!md) return std::unexpected(md.error());
  metadata_ = *md;
  return metadata_;
}

StorageError ranged_read_error(std::string_view key, const pq::ParquetError& cause) {
  // The reader refuses a request that does not fit the file (its setup) as an invalid argument;
  // everything else failed while the chunks were fetched and decoded.
  return cause.kind() == pq::ParquetError::Kind::InvalidArgument ? sst_errors::node_ranged_build(key, cause)
                                                                 : sst_errors::node_ranged_collect(key, cause);
}

std::expected<pq::MetadataPtr, StorageError> checked_ranged_metadata(ObjectRangeSource& source,
                                                                     const core::LabelDef& label) {
  auto md = source.metadata();
  if (!md) return std::unexpected(sst_errors::node_ranged_open(source.key(), md.error()));
  // The file's column count first, reported at the object's key; then the field-by-field check
  // the whole read makes, so that a table refused one way is refused the other way too.
  const platform::columnar::SchemaPtr file = (*md)->arrow_schema();
  const size_t expected = node_sst_schema(label.properties)->num_fields();
  if (file->num_fields() != expected) {
    return std::unexpected(sst_errors::node_column_count(source.key(), file->num_fields(), expected));
  }
  if (auto checked = check_node_schema_fields(*file, label); !checked) return std::unexpected(checked.error());
  return *md;
}

std::expected<RangedNodeLookup, StorageError> read_node_columns_ranged(ObjectRangeSource& source,
                                                                       const core::LabelDef& label,
                                                                       const core::NodeId& key,
                                                                       std::span<const std::string> label_names,
                                                                       std::string_view fallback_label) {
  auto md = checked_ranged_metadata(source, label);
  if (!md) return std::unexpected(md.error());
  if (!(*md)->find_leaf(kNodeIdColumn)) return std::unexpected(sst_errors::node_leaf_not_in_schema(kNodeIdColumn));
  RangedNodeLookup out{NodeRowMatch::absent(), *md};
  std::vector<size_t> groups = row_groups_covering(**md, key);
  if (groups.empty()) return out;
  pq::ReadOptions options;
  options.row_groups = std::move(groups);
  auto batches = pq::read_batches_ranged(source, *md, options);
  if (!batches) return std::unexpected(ranged_read_error(source.key(), batches.error()));
  auto match = decode_node_rows(*batches, label.properties, key, label_names, fallback_label);
  if (!match) return std::unexpected(match.error());
  out.match = std::move(*match);
  return out;
}

}  // namespace velkor::storage::nodes

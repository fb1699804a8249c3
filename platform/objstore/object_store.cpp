// Default implementations every back end inherits. A multi-range get sorts the ranges and merges
// those closer than 1 MiB into one request, since a round trip costs more than the bytes between
// them; each answer is checked to hold the bytes it claims before it is sliced, because answers
// come from servers and files.
#include "platform/objstore/object_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace velkor::platform::objstore {

namespace {
// Ranges closer than this are read with one request.
constexpr uint64_t kCoalesceGap = 1024 * 1024;
}  // namespace

Result<ObjectMeta> ObjectStoreClient::head(std::string_view key) {
  GetOptions options;
  options.head = true;
  auto r = get(key, options);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->meta);
}

Result<std::vector<Bytes>> ObjectStoreClient::get_ranges(std::string_view key,
                                                         const std::vector<ByteRange>& ranges) {
  for (const ByteRange& r : ranges) {
    if (r.end < r.start) {
      return std::unexpected(ObjectStoreError::generic(
          to_string(), fmt::format("range of {} ends at byte {} before its start {}", key, r.end, r.start)));
    }
  }
  std::vector<size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });

  std::vector<Bytes> out(ranges.size());
  size_t i = 0;
  while (i < order.size()) {
    ByteRange merged = ranges[order[i]];
    size_t j = i + 1;
    while (j < order.size() && ranges[order[j]].start <= merged.end + kCoalesceGap) {
      merged.end = std::max(merged.end, ranges[order[j]].end);
      ++j;
    }
    GetOptions options;
    options.range = GetRange::bounded(merged.start, merged.end);
    auto got = get(key, options);
    if (!got) return std::unexpected(std::move(got.error()));
    // The answer's range and bytes come from the back end (a server, a file): slice only what
    // they really hold.
    if (got->range.end < got->range.start || got->bytes.size() != got->range.size()) {
      return std::unexpected(ObjectStoreError::generic(
          to_string(), fmt::format("ranged read of {} returned {} bytes for the range {}..{}", key,
                                   got->bytes.size(), got->range.start, got->range.end)));
    }
    for (size_t k = i; k < j; ++k) {
      const ByteRange& r = ranges[order[k]];
      if (r.start < got->range.start || r.end > got->range.end) {
        return std::unexpected(ObjectStoreError::generic(
            to_string(), "ranged read of " + std::string(key) + " returned fewer bytes than asked"));
      }
      out[order[k]] = got->bytes.slice(r.start - got->range.start, r.size());
    }
    i = j;
  }
  return out;
}

Result<std::vector<ObjectMeta>> ObjectStoreClient::list_after(std::string_view prefix, std::string_view offset) {
  auto all = list(prefix);
  if (!all) return all;
  std::erase_if(*all, [&](const ObjectMeta& m) { return m.key <= offset; });
  return all;
}

Result<void> ObjectStoreClient::rename(std::string_view from, std::string_view to, bool create_only) {
  if (auto c = copy(from, to, create_only); !c) return c;
  return delete_many({std::string(from)});
}

}  // namespace velkor::platform::objstore

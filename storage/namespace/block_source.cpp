// The block source of ranged object reads. The blocks under a request are fetched several at
// once through the store's multi-range get and kept with the source, so that the object's
// readers (node tables read by row groups, edge tables read by section) pay for a byte once.
#include "storage/namespace/block_source.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/bytes/memory_block.h"

namespace velkor::storage {

namespace os = platform::objstore;

namespace {

using Ranges = std::span<const std::pair<uint64_t, uint64_t>>;

constexpr const char* kShortRead = "short range read";

std::vector<os::ByteRange> byte_ranges(Ranges ranges) {
  std::vector<os::ByteRange> out;
  out.reserve(ranges.size());
  for (const auto& [offset, length] : ranges) out.push_back({offset, offset + length});
  return out;
}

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

std::expected<std::vector<platform::Bytes>, os::ObjectStoreError> fetch_object_ranges(os::ObjectStoreClient& store,
                                                                                      const std::string& key,
                                                                                      std::span<const os::ByteRange> ranges,
                                                                                      bool one_range) {
  if (one_range && ranges.size() == 1) {
    os::GetOptions options;
    options.range = os::GetRange::bounded(ranges[0].start, ranges[0].end);
    auto got = store.get(key, options);
    if (!got) return std::unexpected(std::move(got.error()));
    return std::vector<platform::Bytes>{std::move(got->bytes)};
  }
  return store.get_ranges(key, std::vector<os::ByteRange>(ranges.begin(), ranges.end()));
}

bool ObjectBlockSource::is_short_read(const Error& e) {
  return e.kind == Error::Kind::Generic && e.store.empty() && e.source == kShortRead;
}

std::expected<platform::Bytes, ObjectBlockSource::Error> ObjectBlockSource::read_range(uint64_t offset,
                                                                                        uint64_t length) {
  const std::pair<uint64_t, uint64_t> range{offset, length};
  auto got = serve(std::span(&range, 1), true);
  if (!got) return std::unexpected(got.error());
  return std::move(got->front());
}

std::expected<std::vector<platform::Bytes>, ObjectBlockSource::Error> ObjectBlockSource::read_ranges(Ranges ranges) {
  return serve(ranges, false);
}

std::expected<std::vector<platform::Bytes>, ObjectBlockSource::Error> ObjectBlockSource::serve(Ranges ranges,
                                                                                                bool one_range) {
  // A request past the known size is not the blocks' to answer: the store answers it as asked
  // (and refuses it with its own text).
  for (const auto& [offset, length] : ranges) {
    if (offset > size_ || length > size_ - offset) return fetch_object_ranges(*store_, key_, byte_ranges(ranges), one_range);
  }
  const uint64_t block_count = (size_ + block_bytes_ - 1) / block_bytes_;
  // The runs of consecutive blocks to fetch: the blocks the request lacks, and with them the
  // held runs a range would otherwise be split across (see `kept_whole`).
  std::vector<os::ByteRange> missing;
  {
    std::lock_guard lock(mu_);
    if (owner_.empty()) owner_.assign(block_count, -1);
    std::vector<uint64_t> wanted;
    for (const auto& [offset, length] : ranges) {
      if (length == 0 || joined_.contains({offset, length})) continue;
      const uint64_t first = offset / block_bytes_;
      const uint64_t last = (offset + length - 1) / block_bytes_;
      const size_t before = wanted.size();
      for (uint64_t b = first; b <= last; ++b) {
        if (owner_[b] < 0) wanted.push_back(b);
      }
      if (wanted.size() == before) continue;
      // The range lacks blocks and touches held runs: fetched beside them, it would be spread
      // over runs and copied on every ask. Fetching the touching runs again with the missing
      // blocks lands it in one run that replaces them, when that costs no more fresh memory
      // than the copy would.
      std::vector<int32_t> touching;
      uint64_t touching_bytes = 0;
      for (uint64_t b = first; b <= last; ++b) {
        const int32_t o = owner_[b];
        if (o < 0 || std::find(touching.begin(), touching.end(), o) != touching.end()) continue;
        touching.push_back(o);
        touching_bytes += runs_[o].bytes.size();
      }
      if (touching.empty() || touching_bytes > length) continue;
      for (int32_t o : touching) {
        const Run& run = runs_[o];
        const uint64_t run_first = run.start / block_bytes_;
        const uint64_t run_end = run_first + (run.bytes.size() + block_bytes_ - 1) / block_bytes_;
        for (uint64_t b = run_first; b < run_end; ++b) wanted.push_back(b);
      }
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    for (uint64_t b : wanted) {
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
    auto got = fetch_object_ranges(*store_, key_, missing, one_range);
    if (!got) return std::unexpected(got.error());
    const Error short_read{Error::Kind::Generic, {}, key_, kShortRead};
    if (got->size() != missing.size()) return std::unexpected(short_read);
    for (size_t i = 0; i < missing.size(); ++i) {
      if ((*got)[i].size() != missing[i].size()) return std::unexpected(short_read);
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
      // Kept only where each block of it is missing or held by a run lying wholly inside it,
      // which it then replaces: another read may have fetched or replaced some meanwhile.
      std::vector<int32_t> replaced;
      bool keep = true;
      for (uint64_t b = first; keep && b < end; ++b) {
        const int32_t o = owner_[b];
        if (o < 0 || std::find(replaced.begin(), replaced.end(), o) != replaced.end()) continue;
        const Run& held = runs_[o];
        keep = held.start >= run.start && held.start + held.bytes.size() <= run.start + run.bytes.size();
        replaced.push_back(o);
      }
      if (!keep) continue;
      for (int32_t o : replaced) {
        held_ -= runs_[o].bytes.size();
        runs_[o].bytes = platform::Bytes();  // no block refers to it any more
      }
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
      // A range fetched in one run is a slice of it, whether or not that run was kept.
      const Run* whole = nullptr;
      for (const Run& run : fetched) {
        if (length > 0 && run.start <= offset && offset + length <= run.start + run.bytes.size()) whole = &run;
      }
      if (whole) {
        pieces[i].push_back(whole->bytes.slice(offset - whole->start, length));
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
      // Kept once asked twice (a part read a window at a time), so that it is not copied again;
      // a range asked once (a whole read) is not kept beside the runs.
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

uint64_t ObjectBlockSource::held_bytes() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace velkor::storage

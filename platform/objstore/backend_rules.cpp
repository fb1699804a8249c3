// The rules shared by every back end, written once so that the memory, local and cloud stores
// cannot disagree on what a key may be, what a byte range means at an object's edges, or when a
// conditional update's expectation holds; the conformance suite tests each back end against
// these same rules.
#include "platform/objstore/backend_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/objstore/key.h"
#include "platform/text/debug_text.h"

namespace velkor::platform::objstore {

namespace {

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + text::quoted_debug_text(*v) + ")" : std::string("None");
}

bool holds(const std::optional<std::string>& expected, const std::optional<std::string>& current) {
  return !expected || (current && *current == *expected);
}

}  // namespace

Result<void> require_key(std::string_view store, std::string_view key) {
  if (auto ok = check_key(key); !ok) return std::unexpected(ObjectStoreError::generic(std::string(store), ok.error().message));
  return {};
}

Result<void> require_prefix(std::string_view store, std::string_view prefix) {
  if (auto ok = check_prefix(prefix); !ok) return std::unexpected(ObjectStoreError::generic(std::string(store), ok.error().message));
  return {};
}

Result<ByteRange> resolve_get_range(std::string_view store, std::string_view key,
                                    const std::optional<GetRange>& range, uint64_t size) {
  if (!range) return ByteRange{0, size};
  auto too_far = [&](uint64_t start) {
    return std::unexpected(ObjectStoreError::generic(
        std::string(store), fmt::format("range of {} starts at byte {} but the object is {} bytes long", key, start, size)));
  };
  switch (range->kind) {
    case GetRange::Kind::Bounded:
      if (range->b < range->a) {
        return std::unexpected(ObjectStoreError::generic(
            std::string(store), fmt::format("range of {} ends at byte {} before its start {}", key, range->b, range->a)));
      }
      if (range->a >= size) return too_far(range->a);
      return ByteRange{range->a, std::min(range->b, size)};
    case GetRange::Kind::From:
      if (range->a >= size) return too_far(range->a);
      return ByteRange{range->a, size};
    case GetRange::Kind::Suffix:
      return ByteRange{size - std::min(range->a, size), size};
  }
  return ByteRange{0, size};
}

Result<void> check_update_condition(std::string_view store, std::string_view key, const PutOptions& options,
                                    const std::optional<std::string>& current_e_tag,
                                    const std::optional<std::string>& current_version) {
  if (holds(options.expected_e_tag, current_e_tag) && holds(options.expected_version, current_version)) return {};
  return std::unexpected(ObjectStoreError::precondition(
      std::string(store), std::string(key),
      fmt::format("CAS failed: expected e_tag={} version={}, found e_tag={} version={}",
                  optional_debug(options.expected_e_tag), optional_debug(options.expected_version),
                  optional_debug(current_e_tag), optional_debug(current_version))));
}

Result<ListResult> delimited_listing(ObjectStoreClient& store, std::string_view prefix) {
  std::string dir(prefix);
  if (!dir.empty() && dir.back() != '/') dir += '/';
  auto all = store.list(dir);
  if (!all) return std::unexpected(std::move(all.error()));
  ListResult out;
  for (auto& meta : *all) {
    std::string_view rest = std::string_view(meta.key).substr(dir.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      out.objects.push_back(std::move(meta));
    } else {
      std::string common = dir + std::string(rest.substr(0, slash + 1));
      if (out.common_prefixes.empty() || out.common_prefixes.back() != common) out.common_prefixes.push_back(std::move(common));
    }
  }
  // `list` returns keys in byte order, so both lists are sorted and the common prefixes,
  // each a run of neighbouring keys, came out once each.
  return out;
}

}  // namespace velkor::platform::objstore

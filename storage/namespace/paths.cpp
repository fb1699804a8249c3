// Key building and resolution. Keys are joined from non-empty segments only, so a prefix or name
// with stray slashes cannot produce an empty segment or address something else, and a relative
// path read from a manifest is resolved only when it stays under the namespace root: the paths
// come from stored data and must never lead a reader outside its namespace.
#include "storage/namespace/paths.h"

#include <fmt/format.h>

#include "platform/objstore/key.h"

namespace velkor::storage {

namespace {

// Appends the non-empty '/'-separated segments of `text` to `out`.
void append_segments(std::string& out, std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) {
      if (!out.empty()) out += '/';
      out += text.substr(start, slash - start);
    }
    start = slash + 1;
  }
}

}  // namespace

std::string hex16(uint64_t x) { return fmt::format("{:016x}", x); }

std::string NamespacePaths::root() const { return join({}); }

std::string NamespacePaths::join(std::initializer_list<std::string_view> parts) const {
  std::string out;
  append_segments(out, prefix);
  append_segments(out, namespace_);
  for (std::string_view part : parts) append_segments(out, part);
  return out;
}

std::string NamespacePaths::wal_segment(uint64_t seq) const { return join({"wal", hex16(seq) + ".wal"}); }

std::string NamespacePaths::wal_dir() const { return join({"wal"}) + "/"; }
std::string NamespacePaths::manifest_dir() const { return join({"manifest"}) + "/"; }

std::string NamespacePaths::manifest_body(uint64_t version) const {
  return join({"manifest", "v" + hex16(version) + ".json"});
}

std::string NamespacePaths::manifest_pointer() const { return join({"manifest", "current.json"}); }

std::string NamespacePaths::memtable_checkpoint() const { return join({"memtable_snapshot.bin"}); }

std::string NamespacePaths::sst_path(uint32_t level, std::string_view file_name) {
  return fmt::format("sst/level{}/{}", level, file_name);
}

std::string NamespacePaths::sst_file(uint32_t level, std::string_view file_name) const {
  return join({sst_path(level, file_name)});
}

std::expected<void, platform::objstore::PathError> NamespacePaths::check_table_scope(std::string_view scope) {
  // The id and kind before it and the suffix after it never form a "." or ".." segment, so one
  // representative name decides for every table of the scope.
  auto key = platform::objstore::key_from_text(
      sst_path(0, fmt::format("00000000-0000-0000-0000-000000000000-edges-fwd-{}.csr", scope)));
  if (!key) return std::unexpected(std::move(key.error()));
  return {};
}

std::expected<std::string, platform::objstore::PathError> NamespacePaths::resolve(std::string_view relative_path) const {
  std::string base = root();
  if (auto relative = platform::objstore::key_from_text(relative_path); !relative) {
    return std::unexpected(std::move(relative.error()));
  }
  return platform::objstore::key_from_text(base + "/" + std::string(relative_path));
}

}  // namespace velkor::storage

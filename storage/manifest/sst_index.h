// SstIndex: which sorted tables of a manifest may hold a 16-byte key.
//
// Tables are grouped by (kind, scope), scope compared byte for byte. Each group lists the
// positions of its tables in the manifest's `ssts`, sorted by `min_key` ascending (a stable
// sort, so equal `min_key`s keep manifest order), with copies of their key ranges so lookups
// need nothing but the index. Keys compare as big-endian unsigned bytes; both bounds are
// inclusive.
//
// Built once per loaded or published manifest and never changed afterwards: any number of
// threads may query one index at once. Positions mean something only together with the
// manifest the index was built from; `LoadedManifest` keeps the two together.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/manifest/sst_descriptor.h"

namespace velkor::storage {

class SstIndex {
 public:
  static SstIndex build(const std::vector<SstDescriptor>& ssts);

  // Tables of (kind, scope) whose range holds `key`: by descending `min_key`, and among equal
  // `min_key`s the higher position first. Empty when the group does not exist.
  std::vector<size_t> candidates(SstKind kind, std::string_view scope, const SstKey& key) const;
  // The same over every node-table group, whatever its scope; groups in no defined order.
  std::vector<size_t> node_candidates(const SstKey& key) const;
  // The same, appended to `out`.
  void append_node_candidates(const SstKey& key, std::vector<size_t>& out) const;
  // The group's positions as sorted by `min_key`; empty when the group does not exist.
  std::span<const size_t> group(SstKind kind, std::string_view scope) const;
  // Every node table, whatever its scope, in ascending position (manifest) order.
  std::vector<size_t> node_tables() const;

 private:
  struct Group {
    std::vector<size_t> positions;  // sorted by min_key
    std::vector<SstKey> min_keys;   // parallel to positions
    std::vector<SstKey> max_keys;
  };
  struct ScopeHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Groups = std::unordered_map<std::string, Group, ScopeHash, std::equal_to<>>;

  static void append_candidates(const Group& g, const SstKey& key, std::vector<size_t>& out);
  const Group* find(SstKind kind, std::string_view scope) const;

  std::array<Groups, 3> by_kind_;  // indexed by SstKind
};

}  // namespace velkor::storage

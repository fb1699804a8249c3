// NamespacePaths: where a namespace lives inside its object store, and the keys of its objects.
//
// Keys under the namespace root (prefix "/" namespace, or the namespace alone when the prefix is
// empty):
//   wal/<hex16(seq)>.wal              WAL segments
//   manifest/v<hex16(version)>.json   manifest bodies
//   manifest/current.json             the manifest pointer
//   memtable_snapshot.bin             the memtable checkpoint (model/memtable.h)
//   sst/level<N>/<file name>          sorted tables and their side-cars
// hex16(x) is x as exactly 16 lower-case hexadecimal digits, zero-padded.
//
// Immutable after the storage URI is opened; the builders are pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/objstore/error.h"

namespace velkor::storage {

struct NamespacePaths {
  std::string prefix;      // empty for memory:// and file:// stores
  std::string namespace_;  // a validated namespace name (`namespace` is a C++ keyword)

  // The namespace root: the join with no parts (what Client.namespace_prefix returns).
  std::string root() const;

  // The root and then each part, '/'-separated, with empty segments dropped (a prefix ending in
  // '/' or holding "//" adds no empty segment). Never fails: the parts are the engine's own
  // texts; the store refuses a key that is not valid (see platform/objstore/key.h).
  std::string join(std::initializer_list<std::string_view> parts) const;

  // join("wal", hex16(seq) + ".wal").
  std::string wal_segment(uint64_t seq) const;
  // join("wal") + "/": the listing prefix of the WAL segments (the '/' keeps a sibling such as
  // "walrus" out of the listing).
  std::string wal_dir() const;
  // join("manifest", "v" + hex16(version) + ".json").
  std::string manifest_body(uint64_t version) const;
  // join("manifest") + "/": the listing prefix of the manifest bodies and the pointer.
  std::string manifest_dir() const;
  // join("manifest", "current.json").
  std::string manifest_pointer() const;
  // join("memtable_snapshot.bin").
  std::string memtable_checkpoint() const;
  // "sst/level<level>/<file_name>": a sorted table's (or side-car's) path relative to the root,
  // as its descriptor stores it.
  static std::string sst_path(uint32_t level, std::string_view file_name);
  // join(sst_path(level, file_name)).
  std::string sst_file(uint32_t level, std::string_view file_name) const;
  // Whether a table's scope (an edge type name) can go unchanged into its file names
  // ("<id>-<kind>-<scope>.csr" and the side-cars'): a "." or ".." segment between two '/', a
  // control character or a backslash would give a key every store refuses.
  static std::expected<void, platform::objstore::PathError> check_table_scope(std::string_view scope);

  // The key of a path stored relative to the root (a sorted table's descriptor path): root +
  // "/" + path, converted by `key_from_text`, so a stored "..", an absolute or empty path or a
  // control character is refused instead of addressing another object.
  std::expected<std::string, platform::objstore::PathError> resolve(std::string_view relative_path) const;

  friend bool operator==(const NamespacePaths&, const NamespacePaths&) = default;
};

// hex16(x).
std::string hex16(uint64_t x);

}  // namespace velkor::storage

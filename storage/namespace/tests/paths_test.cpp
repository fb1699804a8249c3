/*
 * Pins down, as exact text and without any object store, the keys NamespacePaths builds, then
 * checks that resolving a stored path gives the same key as the builder or an error.
 */
#include "storage/namespace/paths.h"

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

TEST(NamespacePaths, Keys) {
  NamespacePaths bare{"", "acme"};
  NamespacePaths tenants{"tenants", "acme"};
  struct Case {
    std::string got;
    std::string want;
  };
  // Numbers are written in hexadecimal, so version 26 ends in 1a, and 0 and UINT64_MAX both fill
  // exactly 16 digits.
  const Case cases[] = {
      {bare.root(), "acme"},
      {bare.wal_segment(1), "acme/wal/0000000000000001.wal"},
      {bare.wal_segment(0), "acme/wal/0000000000000000.wal"},
      {bare.wal_segment(UINT64_MAX), "acme/wal/ffffffffffffffff.wal"},
      {bare.manifest_body(26), "acme/manifest/v000000000000001a.json"},
      {bare.wal_dir(), "acme/wal/"},
      {tenants.manifest_dir(), "tenants/acme/manifest/"},
      {bare.memtable_checkpoint(), "acme/memtable_snapshot.bin"},
      {tenants.root(), "tenants/acme"},
      {tenants.manifest_pointer(), "tenants/acme/manifest/current.json"},
      {tenants.sst_file(0, "x.parquet"), "tenants/acme/sst/level0/x.parquet"},
      {NamespacePaths::sst_path(1, "x.bloom"), "sst/level1/x.bloom"},
      {NamespacePaths{"tenants/", "acme"}.wal_segment(2), "tenants/acme/wal/0000000000000002.wal"},
      {NamespacePaths{"a//b/", "acme"}.root(), "a/b/acme"},
      {NamespacePaths{"/a/", "acme"}.manifest_pointer(), "a/acme/manifest/current.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Stored relative paths name the same object as join, and cannot leave the namespace root.
TEST(NamespacePaths, ResolveStoredRelativePaths) {
  NamespacePaths p{"tenants", "acme"};
  auto table = p.resolve("sst/level0/x.parquet");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, p.sst_file(0, "x.parquet"));
  // A refusal becomes "" here and fails the comparison, where dereferencing it would be undefined.
  EXPECT_EQ(p.resolve("sst//level0/x.parquet/").value_or(""), *table);

  // "" and "/" are refused because resolve converts the relative path alone first; joined to the
  // root they would name tenants/acme itself. The NUL case passes its length, 3, since a plain
  // literal would stop at "a", a valid path.
  for (std::string_view bad : std::initializer_list<std::string_view>{"../other/manifest/current.json", "sst/../../x", "", "/", std::string_view("a\0b", 3),
                               "sst/level0/x\n.parquet", "sst/./x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(p.resolve(bad).has_value());
  }
}

}  // namespace
}  // namespace velkor::storage

/*
 * Pins what a StorageError reports about itself: its display text, its debug text, its source and
 * its kind. The errors are built in place, from the alternatives' own structs, from factory
 * functions, or by converting a core, JSON, I/O or object store error, so no store is opened.
 * Texts are compared whole, so a change of wording in a listed message fails here.
 */
#include "storage/errors.h"

#include <gtest/gtest.h>

namespace velkor::storage {
namespace {

using platform::objstore::ObjectStoreError;

TEST(StorageErrorTest, DisplayDebugAndSource) {
  struct Case {
    StorageError error;
    const char* text;
    const char* debug;
    // Only the presence of a source is compared. The rows that wrap another layer's error (core,
    // JSON, I/O) have one; the errors of storage itself have none.
    bool has_source;
  } cases[] = {
      {StorageError::ManifestCommitCas{4, 6}, "manifest commit lost CAS race; expected version 4, found 6",
       "ManifestCommitCas { expected: 4, found: 6 }", false},
      {StorageError::precondition("segment exists"), "precondition failed: segment exists",
       R"(Precondition("segment exists"))", false},
      {StorageError::Timeout{}, "read query exceeded its deadline", "Timeout", false},
      {StorageError::ManifestNotFound{7}, "manifest version 7 not found", "ManifestNotFound(7)", false},
      {StorageError::Fenced{1, 2}, "writer fenced: local epoch 1, current epoch 2", "Fenced { mine: 1, current: 2 }",
       false},
      {StorageError::OrphanManifestBody{3},
       "orphan manifest body blocks claim: a body exists at version 3 but the pointer never advanced to it",
       "OrphanManifestBody { version: 3 }", false},
      {StorageError::corrupted("wal/1", ""), "corrupted artefact at wal/1: ",
       R"(Corrupted { path: "wal/1", detail: "" })", false},
      {StorageError::invariant("x"), "invariant violation: x", R"(Invariant("x"))", false},
      {core::CoreError::invariant("x"), "core error: invariant violation: x", R"(Core(Invariant("x")))", true},
      {platform::json::JsonError{"expected value", 1, 2}, "json error: expected value at line 1 column 2",
       R"(Json(JsonError { message: "expected value", line: 1, column: 2 }))", true},
      {IoError{"disk full"}, "io error: disk full", R"(Io("disk full"))", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.source().has_value(), c.has_source);
  }
}

// A taken WAL seq is told apart by the error itself, not by its kind or its text: a commit
// recovers from this one precondition failure only.
TEST(StorageErrorTest, WalSegmentTakenIsItsOwnError) {
  StorageError taken = wal_errors::segment_exists(26);
  EXPECT_EQ(taken.kind(), StorageError::Kind::Precondition);
  EXPECT_TRUE(taken.is_wal_segment_taken());
  // Same kind and same message, copied out of the taken error, yet the answer must be false: a
  // check on kind plus text would fail here.
  EXPECT_FALSE(StorageError::precondition(taken.get_if<StorageError::Precondition>()->message).is_wal_segment_taken());
  EXPECT_FALSE(session_errors::poisoned(false).is_wal_segment_taken());
  // An object store's own already-exists error does not count either, even for a key under wal/.
  EXPECT_FALSE(StorageError(ObjectStoreError::already_exists("InMemory", "wal/1")).is_wal_segment_taken());
}

TEST(StorageErrorTest, WrappedCoreErrorKeepsItsOwnText) {
  StorageError e = core::CoreError::invariant("x");
  EXPECT_EQ(e.kind(), StorageError::Kind::Core);
  // The source is the inner error's text alone, without the "core error: " prefix that to_string
  // puts before it.
  EXPECT_EQ(e.source(), "invariant violation: x");
}

TEST(StorageErrorTest, ObjectStoreKindIsKept) {
  StorageError e = ObjectStoreError::not_found("MemoryStore", "ns/current.json");
  EXPECT_EQ(e.kind(), StorageError::Kind::ObjectStore);
  EXPECT_EQ(e.object_store_kind(), ObjectStoreError::Kind::NotFound);
  // An error that did not come from an object store has no such kind, so callers must handle the
  // empty optional.
  EXPECT_EQ(StorageError(StorageError::Timeout{}).object_store_kind(), std::nullopt);
}

}  // namespace
}  // namespace velkor::storage

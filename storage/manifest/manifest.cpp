// The successor of a manifest: the one place that says what a new version inherits (schema,
// tables, segments, dictionary) and what it changes (version, writer id, creation time), so that
// claim, commit and flush cannot drift apart in how they derive a version.
#include "storage/manifest/manifest.h"

namespace velkor::storage {

Manifest Manifest::successor(const Manifest& base, const platform::text::UuidBytes& writer_id) {
  Manifest next = base;
  next.version = base.version + 1;
  next.writer_id = writer_id;
  next.created_at = platform::text::UtcTimestamp::now();
  return next;
}

}  // namespace velkor::storage

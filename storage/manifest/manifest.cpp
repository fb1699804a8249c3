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

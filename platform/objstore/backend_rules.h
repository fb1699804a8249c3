// Rules every back end applies the same way, so that one conformance suite holds for all of
// them: key checks reported as errors, the meaning of a requested byte range, and the test of a
// conditional update's expected e-tag and version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objstore/object_store.h"

namespace velkor::platform::objstore {

// `check_key` / `check_prefix`, failing with the store's generic error carrying the path error.
Result<void> require_key(std::string_view store, std::string_view key);
Result<void> require_prefix(std::string_view store, std::string_view prefix);

// The bytes of an object of `size` bytes that `range` asks for. A bounded range is cut at the
// object's end; a suffix longer than the object is the whole object. A bounded range whose end
// lies before its start, and a bounded or open range that starts at or past the end of the
// object, fail with the generic error.
Result<ByteRange> resolve_get_range(std::string_view store, std::string_view key,
                                    const std::optional<GetRange>& range, uint64_t size);

// The conditional-update test: each expectation holds when it is absent, or when the current
// value is present and equal byte for byte. Fails with the precondition error whose source reads
// "CAS failed: expected e_tag={} version={}, found e_tag={} version={}" (each value in optional
// debug form: None, or Some("...")).
Result<void> check_update_condition(std::string_view store, std::string_view key, const PutOptions& options,
                                    const std::optional<std::string>& current_e_tag,
                                    const std::optional<std::string>& current_version);

// list_with_delimiter built on the store's own `list`: `prefix` is taken as '/'-terminated (an
// empty prefix stays empty); each listed key directly below it is an object, each deeper one
// contributes its first level as a common prefix. Both lists come sorted by key bytes.
Result<ListResult> delimited_listing(ObjectStoreClient& store, std::string_view prefix);

}  // namespace velkor::platform::objstore

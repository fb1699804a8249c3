// Fuzz target: a note file from untrusted bytes. The parser must return for any input (valid
// UTF-8 or not), and every property it produces must be storable: the loader writes them as-is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "markdown/parse/note.h"
#include "platform/text/utf8.h"
#include "storage/model/write_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto note = velkor::markdown::parse::parse_note("dir/Fuzz Note.md", text);
  // The walk only hands valid UTF-8 to the parser; for such input every record must encode.
  if (velkor::platform::text::is_valid_utf8(text)) {
    velkor::storage::NodeWriteRecord record{note.properties, 1, {}};
    if (!record.to_json().has_value()) std::abort();
  }
  return 0;
}

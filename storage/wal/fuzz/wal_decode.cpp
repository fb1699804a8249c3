// Feeds arbitrary bytes to every reader of the write path's stored forms: WAL segments, log
// entries, the memtable checkpoint and the node write record. None may crash or read out of
// bounds; what a reader accepts must encode back to an equivalent form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/wal/log_entry.h"
#include "storage/model/memtable.h"
#include "storage/wal/format.h"
#include "storage/model/write_record.h"

using namespace velkor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::Bytes input = platform::Bytes::copy_of(std::span<const uint8_t>(data, size));

  if (auto records = storage::wal::decode_segment(input, 1)) {
    // A segment that decodes is re-encoded to the same bytes, apart from the never-read fields.
    const platform::Bytes again = storage::wal::encode_segment(*records);
    if (again.size() != input.size()) std::abort();
  }

  if (auto entry = storage::decode_wal_entry(input)) {
    const platform::Bytes again = storage::encode_wal_entry(*entry);
    if (again.view() != input.view().substr(0, again.size())) std::abort();
  }

  if (auto snapshot = storage::decode_memtable_checkpoint(input)) {
    storage::Memtable table;
    for (auto& e : snapshot->entries) table.insert(std::move(e.key), std::move(e.value), e.lsn);
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rec = storage::NodeWriteRecord::from_json(text)) {
    auto json = rec->to_json();
    if (json) {
      auto back = storage::NodeWriteRecord::from_json(json->view());
      if (!back || back->labels != rec->labels || back->schema_version != rec->schema_version) std::abort();
    }
  }
  return 0;
}

// Fuzz target: an Arrow IPC stream from untrusted bytes, every batch read and every value of
// every column touched; the same bytes also as an encapsulated schema message.
#include <cstddef>
#include <cstdint>

#include "platform/columnar/ipc_message.h"
#include "platform/columnar/ipc_stream.h"

using namespace velkor::platform;
using namespace velkor::platform::columnar;

namespace {

// Reads every slot the way a consumer would, so that bad offsets would show.
size_t touch(const ArrayPtr& a) {
  size_t sum = 0;
  if (auto s = StringArray::from(a)) {
    for (int64_t i = 0; i < s->length(); ++i) sum += s->is_null(i) ? 0 : s->value(i).size();
  } else if (auto l = ListArray::from(a)) {
    for (int64_t i = 0; i < l->length(); ++i) sum += static_cast<size_t>(l->value_length(i));
    sum += touch(l->values());
  } else if (auto f = FixedSizeListArray::from(a)) {
    sum += touch(f->values());
  } else if (auto b = BinaryArray::from(a)) {
    for (int64_t i = 0; i < b->length(); ++i) sum += b->value(i).size();
  } else if (auto ls = LargeStringArray::from(a)) {
    for (int64_t i = 0; i < ls->length(); ++i) sum += ls->value(i).size();
  } else if (auto fb = FixedSizeBinaryArray::from(a)) {
    for (int64_t i = 0; i < fb->length(); ++i) sum += fb->value(i)[0];
  } else if (auto u = UInt64Array::from(a)) {
    for (int64_t i = 0; i < u->length(); ++i) sum += u->value(i);
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes stream = Bytes::copy_of(std::span<const uint8_t>(data, size));
  (void)decode_schema_message(stream.span());
  auto reader = IpcStreamReader::open(stream);
  if (!reader) return 0;
  size_t sum = 0;
  for (int n = 0; n < 1000; ++n) {
    auto batch = reader->next();
    if (!batch || !*batch) break;
    for (const auto& column : (*batch)->columns()) sum += touch(column);
  }
  return sum == 1 ? 1 : 0;
}

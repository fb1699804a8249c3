// Test helper for the interop tests: writes sample Parquet files and IPC streams, and dumps
// Parquet files and IPC streams read by this library as JSON (values normalised: integers as
// decimal strings, binary as lower-case hex, dates as days, timestamps as their count).
//
//   parquet_interop_tool write-parquet OUT ROWS zstd|none GROUP_ROWS
//   parquet_interop_tool dump-parquet FILE
//   parquet_interop_tool write-ipc OUT ROWS
//   parquet_interop_tool dump-ipc FILE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "platform/columnar/builder.h"
#include "platform/columnar/ipc_stream.h"
#include "platform/parquet/reader.h"
#include "platform/parquet/tests/sample_table.h"
#include "platform/parquet/writer.h"

using namespace velkor::platform;
using namespace velkor::platform::columnar;

namespace {

// Quotes a string for JSON, escaping only quotes, backslashes and bytes below 0x20. Bytes from
// 0x80 up pass through unchanged, so UTF-8 text stays UTF-8. The loop variable must be unsigned:
// as a negative char such a byte would compare below 0x20 and be escaped.
std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Two digits per byte, so 0x0a gives "0a" and the output is always twice the input length.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Copies instead of casting the pointer, because the bytes may come from a statistics string or
// buffer with no alignment for T.
template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// JSON has no number form for NaN or infinity, so those are written as strings. Float32 values
// arrive widened to double and print with the double's digits: 0.1f becomes 0.10000000149011612.
std::string float_json(double v) {
  if (std::isnan(v) || std::isinf(v)) return json_string(fmt::format("{}", v));
  return fmt::format("{}", v);
}

// One value of a leaf type given its raw bytes (PLAIN form, as in statistics or buffers).
std::string scalar_json(const DataType& t, std::string_view raw) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(raw.data());
  switch (t.id()) {
    // Takes a whole byte per boolean. Array buffers pack booleans as bits, which is why value_json
    // handles that type itself and never sends it here.
    case TypeId::Boolean: return p[0] ? "true" : "false";
    case TypeId::UInt32: return json_string(fmt::format("{}", load<uint32_t>(p)));
    case TypeId::UInt64: return json_string(fmt::format("{}", load<uint64_t>(p)));
    case TypeId::Int32:
    case TypeId::Date32: return json_string(fmt::format("{}", load<int32_t>(p)));
    case TypeId::Int64:
    case TypeId::Timestamp: return json_string(fmt::format("{}", load<int64_t>(p)));
    case TypeId::Float32: return float_json(load<float>(p));
    case TypeId::Float64: return float_json(load<double>(p));
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return json_string(raw);
    // Every type not named above, binary included, comes out as hex of its raw bytes.
    default: return json_string(hex(raw));
  }
}

// Renders element i of an array, recursing into lists. Nulls are settled first, so the buffers are
// read only for values that are present.
std::string value_json(const Array& a, int64_t i) {
  if (a.is_null(i)) return "null";
  const DataType& t = a.type();
  switch (t.id()) {
    case TypeId::Boolean: return bit_is_set(a.buffer(0).data(), i) ? "true" : "false";
    case TypeId::Utf8:
    case TypeId::Binary: {
      // Buffer 0 holds 4-byte offsets and buffer 1 the joined bytes; value i runs from offset i to
      // offset i+1. With offsets 0, 3, 3, value 0 is three bytes long and value 1 is empty.
      int32_t o0 = load<int32_t>(a.buffer(0).data() + i * 4), o1 = load<int32_t>(a.buffer(0).data() + i * 4 + 4);
      return scalar_json(t, a.buffer(1).view().substr(o0, o1 - o0));
    }
    case TypeId::LargeUtf8: {
      // Same layout as above, but with 8-byte offsets.
      int64_t o0 = load<int64_t>(a.buffer(0).data() + i * 8), o1 = load<int64_t>(a.buffer(0).data() + i * 8 + 8);
      return scalar_json(t, a.buffer(1).view().substr(o0, o1 - o0));
    }
    case TypeId::List:
    case TypeId::FixedSizeList: {
      int64_t b, e;
      if (t.id() == TypeId::List) {
        b = load<int32_t>(a.buffer(0).data() + i * 4);
        e = load<int32_t>(a.buffer(0).data() + i * 4 + 4);
      } else {
        // Fixed-size lists store no offsets, so the range is computed: with a list size of 4, row
        // 2 covers child elements 8 to 11.
        b = i * t.list_size();
        e = b + t.list_size();
      }
      std::string out = "[";
      for (int64_t k = b; k < e; ++k) {
        if (k > b) out += ",";
        // Going back through value_json lets a null inside a list print as null.
        out += value_json(*a.children()[0], k);
      }
      return out + "]";
    }
    default: {
      // Values lie back to back, w bytes each: for w = 8, value 3 starts at byte 24.
      size_t w = static_cast<size_t>(t.fixed_width());
      return scalar_json(t, a.buffer(0).view().substr(i * w, w));
    }
  }
}

std::string schema_json(const Schema& s) {
  std::string out = "[";
  for (size_t i = 0; i < s.num_fields(); ++i) {
    if (i) out += ",";
    out += fmt::format("{{\"name\":{},\"type\":{},\"nullable\":{}}}", json_string(s.field(i).name),
                       json_string(s.field(i).type.to_string()), s.field(i).nullable);
  }
  return out + "]";
}

// Joins the rows of all batches into one array, so batch borders do not show in the output.
std::string rows_json(const std::vector<RecordBatch>& batches) {
  std::string out = "[";
  // Kept across batches rather than reset for each, so the comma stays right at batch borders and
  // after empty batches.
  bool first = true;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      out += first ? "[" : ",[";
      first = false;
      for (size_t c = 0; c < b.num_columns(); ++c) {
        if (c) out += ",";
        out += value_json(*b.column(c), r);
      }
      out += "]";
    }
  }
  return out + "]";
}

// Returns 1 so that callers can report an error and yield the exit status in one statement.
int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Gives nullopt only when the file cannot be opened; an empty file yields empty Bytes.
std::optional<Bytes> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Bytes(std::move(data));
}

bool write_file(const char* path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

int write_parquet(const char* path, int64_t rows, std::string_view codec, int64_t group_rows) {
  parquet::WriterOptions o;
  // Any codec text other than "none" selects Zstd.
  o.codec = codec == "none" ? parquet::Codec::Uncompressed : parquet::Codec::Zstd;
  o.row_group_rows = group_rows;
  auto w = parquet::FileWriter::open(parquet::testing::sample_schema(), o);
  if (!w) return fail(w.error().text());
  // Feeds the writer at most 5000 rows at a time, passing the starting row to sample_batch: 12000
  // rows go in as 5000, 5000 and 2000, starting at 0, 5000 and 10000. This step is independent of
  // group_rows.
  for (int64_t r = 0; r < rows; r += 5000) {
    if (auto s = w->write(parquet::testing::sample_batch(std::min<int64_t>(5000, rows - r), r)); !s) return fail(s.error().text());
  }
  auto bytes = w->close();
  if (!bytes) return fail(bytes.error().text());
  // The output is opened only once the complete file image exists, so an earlier writer error
  // leaves the path untouched.
  return write_file(path, *bytes) ? 0 : fail("cannot write output");
}

int dump_parquet(const char* path) {
  auto file = read_file(path);
  if (!file) return fail("cannot read input");
  auto md = parquet::read_metadata(file->span());
  if (!md) return fail(md.error().text());
  auto batches = parquet::read_batches(*file, *md);
  if (!batches) return fail(batches.error().text());
  std::string groups = "[";
  for (size_t g = 0; g < (*md)->num_row_groups(); ++g) {
    if (g) groups += ",";
    groups += fmt::format("{{\"num_rows\":{},\"columns\":[", (*md)->row_group_rows(g));
    for (size_t l = 0; l < (*md)->num_leaves(); ++l) {
      const auto& leaf = (*md)->leaf(l);
      const Field& f = (*md)->arrow_schema()->field(leaf.field);
      // For a nested column the leaf's statistics describe the elements, so min and max must be
      // decoded with the child's type, not the list's.
      const DataType& t = f.type.is_nested() ? f.type.child().type : f.type;
      // Absent statistics print as null, which keeps an unknown null count distinct from a count
      // of 0.
      auto st = (*md)->statistics(g, l);
      std::string path_text;
      for (size_t k = 0; k < leaf.path.size(); ++k) path_text += (k ? "." : "") + leaf.path[k];
      groups += fmt::format("{}{{\"path\":{},\"null_count\":{},\"min\":{},\"max\":{}}}", l ? "," : "",
                            json_string(path_text),
                            st && st->null_count ? fmt::format("{}", *st->null_count) : "null",
                            st && st->min ? scalar_json(t, *st->min) : "null",
                            st && st->max ? scalar_json(t, *st->max) : "null");
    }
    groups += "]}";
  }
  groups += "]";
  std::printf("{\"schema\":%s,\"num_rows\":%lld,\"row_groups\":%s,\"rows\":%s}\n",
              schema_json(*(*md)->arrow_schema()).c_str(), static_cast<long long>((*md)->num_rows()),
              groups.c_str(), rows_json(*batches).c_str());
  return 0;
}

int write_ipc(const char* path, int64_t rows) {
  auto schema = std::make_shared<const Schema>(std::vector<Field>{Field("text", DataType::utf8(), true)});
  IpcStreamWriter w(schema);
  // Each pass builds one batch of up to 1024 rows: 2500 rows give 1024, 1024 and 452.
  for (int64_t r = 0; r < rows; r += 1024) {
    StringBuilder b(DataType::utf8());
    int64_t n = std::min<int64_t>(1024, rows - r);
    for (int64_t k = r; k < r + n; ++k) {
      // Rows 2, 7, 12 and so on are null. The others hold JSON text with quotes and a non-ASCII
      // letter, so the dump has to escape one and preserve the other.
      if (k % 5 == 2) b.append_null();
      else (void)b.append(fmt::format("{{\"v\":{{\"I64\":{}}},\"s\":\"caf\u00e9 {}\"}}", k, k % 17));
    }
    auto a = b.finish();
    auto batch = RecordBatch::make(schema, n, {*a});
    if (auto s = w.write(*batch); !s) return fail(s.error().text());
  }
  auto bytes = w.finish();
  if (!bytes) return fail(bytes.error().text());
  return write_file(path, *bytes) ? 0 : fail("cannot write output");
}

int dump_ipc(const char* path) {
  auto file = read_file(path);
  if (!file) return fail("cannot read input");
  auto reader = IpcStreamReader::open(*file);
  if (!reader) return fail(reader.error().text());
  auto batches = reader->read_all();
  if (!batches) return fail(batches.error().text());
  // Lists the row count of each batch, since rows_json hides the borders. The closing bracket
  // comes from the format string below.
  std::string sizes = "[";
  for (size_t i = 0; i < batches->size(); ++i) sizes += fmt::format("{}{}", i ? "," : "", (*batches)[i].num_rows());
  std::printf("{\"schema\":%s,\"batches\":%s],\"rows\":%s}\n", schema_json(*reader->schema()).c_str(),
              sizes.c_str(), rows_json(*batches).c_str());
  return 0;
}

}  // namespace

// Each command needs its exact argument count, where argc includes the program name. Anything else
// prints the usage and exits with 1, the same status as a failed command.
int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "write-parquet" && argc == 6) return write_parquet(argv[2], std::stoll(argv[3]), argv[4], std::stoll(argv[5]));
  if (cmd == "dump-parquet" && argc == 3) return dump_parquet(argv[2]);
  if (cmd == "write-ipc" && argc == 4) return write_ipc(argv[2], std::stoll(argv[3]));
  if (cmd == "dump-ipc" && argc == 3) return dump_ipc(argv[2]);
  return fail("usage: parquet_interop_tool write-parquet OUT ROWS zstd|none GROUP_ROWS | dump-parquet FILE | "
              "write-ipc OUT ROWS | dump-ipc FILE");
}

// Write records to and from JSON. The writer builds the text by hand into one string (records are
// written once per staged write, so no tree is built) and checks first that the reader will take
// the properties back; the reader goes through the record helper so that member order, unknown
// members, repeats and the positional form are handled as for every other stored record.
#include "storage/model/write_record.h"

#include <algorithm>
#include <charconv>

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "storage/codec/tagged_value.h"

namespace velkor::storage {

namespace json = platform::json;

namespace {

// The record object and its "properties" object are open around every property value.
constexpr uint32_t kLevelsAroundProperties = 1;

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// The shared head of both forms: {"properties":{...},"schema_version":N
std::expected<std::string, StorageError> write_head(const core::PropertyMap& properties, uint64_t schema_version) {
  if (auto why = property_json::unreadable_reason(properties, kLevelsAroundProperties)) {
    return std::unexpected(codec_errors::record_unstorable(*why));
  }
  std::string out;
  out.reserve(128);
  out += "{\"properties\":";
  property_json::write_map(properties, out);
  out += ",\"schema_version\":";
  append_u64(out, schema_version);
  return out;
}

constexpr json::FieldSpec kNodeFields[] = {
    {"properties", json::Presence::Defaulted},
    {"schema_version", json::Presence::Defaulted},
    {"labels", json::Presence::Defaulted},
};
constexpr json::FieldSpec kEdgeFields[] = {
    {"properties", json::Presence::Defaulted},
    {"schema_version", json::Presence::Defaulted},
};
constexpr json::RecordSpec kNodeSpec{"struct NodeWriteRecord", "struct NodeWriteRecord with 3 elements", kNodeFields};
constexpr json::RecordSpec kEdgeSpec{"struct EdgeWriteRecord", "struct EdgeWriteRecord with 2 elements", kEdgeFields};

// The fields of either kind; an edge's field list never reaches `labels`.
struct RecordFields {
  core::PropertyMap properties;
  uint64_t schema_version = 0;
  std::vector<uint32_t> labels;
};

std::expected<RecordFields, StorageError> read_record(std::string_view text, const json::RecordSpec& spec) {
  RecordFields out;
  json::Reader r(text);
  auto ok = json::read_record(r, spec, [&](json::Reader& fr, size_t field) -> json::Result<void> {
    switch (field) {
      case 0: {
        auto m = property_json::read_map(fr);
        if (!m) return std::unexpected(m.error());
        out.properties = std::move(*m);
        return {};
      }
      case 1: {
        auto v = json::read_u64(fr);
        if (!v) return std::unexpected(v.error());
        out.schema_version = *v;
        return {};
      }
      default:
        return json::read_sequence(fr, [&](json::Reader& er) -> json::Result<void> {
          auto id = json::read_u32(er);
          if (!id) return std::unexpected(id.error());
          out.labels.push_back(*id);
          return {};
        });
    }
  });
  if (!ok) return std::unexpected(StorageError(ok.error()));
  if (auto end = r.finish(); !end) return std::unexpected(StorageError(end.error()));
  return out;
}

platform::Bytes to_bytes(const std::string& s) { return platform::Bytes::copy_of(std::string_view(s)); }

constexpr std::string_view kHead = "{\"properties\":";
constexpr std::string_view kVersionField = ",\"schema_version\":";
constexpr std::string_view kLabelsField = ",\"labels\":[";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads the unsigned number that ends at `end` (exclusive) of `text`, as to_chars wrote it;
// moves `end` to its first digit. False when there is none or it does not fit.
template <typename T>
bool number_before(std::string_view text, size_t& end, T& out) {
  size_t begin = end;
  while (begin > 0 && is_digit(text[begin - 1])) --begin;
  if (begin == end) return false;
  auto [ptr, ec] = std::from_chars(text.data() + begin, text.data() + end, out);
  if (ec != std::errc() || ptr != text.data() + end) return false;
  end = begin;
  return true;
}

bool literal_before(std::string_view text, size_t& end, std::string_view literal) {
  if (end < literal.size() || text.substr(end - literal.size(), literal.size()) != literal) return false;
  end -= literal.size();
  return true;
}

// The record's tail holds only digits, commas and fixed names, so it is read from the end; what
// lies between the head and the tail is the properties text.
std::optional<CompactRecordParts> compact_parts(std::string_view text, bool node) {
  if (!text.starts_with(kHead) || !text.ends_with('}')) return std::nullopt;
  CompactRecordParts out;
  size_t end = text.size() - 1;
  if (node) {
    if (!literal_before(text, end, "]")) return std::nullopt;
    while (end > 0 && text[end - 1] != '[') {
      uint32_t id = 0;
      if (!number_before(text, end, id)) return std::nullopt;
      out.labels.push_back(id);
      if (text[end - 1] == ',') {
        --end;
        if (text[end - 1] == '[') return std::nullopt;
      }
    }
    std::reverse(out.labels.begin(), out.labels.end());
    if (!literal_before(text, end, kLabelsField)) return std::nullopt;
  }
  if (!number_before(text, end, out.schema_version)) return std::nullopt;
  if (!literal_before(text, end, kVersionField)) return std::nullopt;
  if (end < kHead.size() + 2 || text[kHead.size()] != '{' || text[end - 1] != '}') return std::nullopt;
  out.properties = text.substr(kHead.size(), end - kHead.size());
  return out;
}

}  // namespace

std::expected<platform::Bytes, StorageError> NodeWriteRecord::to_json() const {
  auto out = write_head(properties, schema_version);
  if (!out) return std::unexpected(out.error());
  *out += ",\"labels\":[";
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) *out += ',';
    append_u64(*out, labels[i]);
  }
  *out += "]}";
  return to_bytes(*out);
}

std::expected<platform::Bytes, StorageError> EdgeWriteRecord::to_json() const {
  auto out = write_head(properties, schema_version);
  if (!out) return std::unexpected(out.error());
  *out += '}';
  return to_bytes(*out);
}

std::expected<NodeWriteRecord, StorageError> NodeWriteRecord::from_json(std::string_view bytes) {
  auto f = read_record(bytes, kNodeSpec);
  if (!f) return std::unexpected(f.error());
  return NodeWriteRecord{std::move(f->properties), f->schema_version, std::move(f->labels)};
}

std::expected<EdgeWriteRecord, StorageError> EdgeWriteRecord::from_json(std::string_view bytes) {
  auto f = read_record(bytes, kEdgeSpec);
  if (!f) return std::unexpected(f.error());
  return EdgeWriteRecord{std::move(f->properties), f->schema_version};
}

std::optional<CompactRecordParts> compact_node_parts(std::string_view bytes) { return compact_parts(bytes, true); }

std::optional<CompactRecordParts> compact_edge_parts(std::string_view bytes) { return compact_parts(bytes, false); }

}  // namespace velkor::storage

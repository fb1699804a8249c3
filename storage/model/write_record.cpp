// Write records to and from JSON. The writer builds the text by hand into one string (records are
// written once per staged write, so no tree is built) and checks first that the reader will take
// the properties back; the reader goes through the record helper so that member order, unknown
// members, repeats and the positional form are handled as for every other stored record.
#include "storage/model/write_record.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/record.h"
#include "storage/codec/tagged_value.h"

namespace velkor::storage {

namespace json = platform::json;

namespace {

// The record object and its "properties" object are open around every property value.
constexpr uint32_t kLevelsAroundProperties = 1;

constexpr std::string_view kHead = "{\"properties\":";
constexpr std::string_view kVersionField = ",\"schema_version\":";
constexpr std::string_view kLabelsField = ",\"labels\":[";

// Appends to a record's text, held in a string or in the byte vector a record buffer adopts.
template <typename Out>
void put(Out& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

template <typename Out>
void append_u64(Out& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  put(out, std::string_view(buf, static_cast<size_t>(end - buf)));
}

// Appends the record's text after its properties: ,"schema_version":N then, for a node,
// ,"labels":[...], and the closing brace.
template <typename Out>
void append_tail(Out& out, uint64_t schema_version, const std::span<const uint32_t>* labels) {
  put(out, kVersionField);
  append_u64(out, schema_version);
  if (labels) {
    put(out, kLabelsField);
    for (size_t i = 0; i < labels->size(); ++i) {
      if (i) put(out, ",");
      append_u64(out, (*labels)[i]);
    }
    put(out, "]");
  }
  put(out, "}");
}

// Records from this size on keep the string they were written into.
constexpr size_t kAdoptRecordBytes = size_t{1} << 20;

// A first capacity for a record's text, so that a large one is written without regrowing (each
// regrowth holds the old text and its copy at once): texts and byte strings, which make a record
// large, by what they take without escapes (a byte is at most "255,"); a little for the rest. An
// escaped text may still outgrow it.
size_t record_size_hint(const core::PropertyMap& properties) {
  size_t n = 128;
  for (const auto& [name, value] : properties) {
    n += name.size() + 8;
    if (const auto* text = value.get_if<std::string>()) {
      n += text->size();
    } else if (const auto* bytes = value.get_if<std::vector<uint8_t>>()) {
      n += 4 * bytes->size() + 16;
    } else {
      n += 24;
    }
  }
  return n;
}

std::expected<platform::Bytes, StorageError> map_record(const core::PropertyMap& properties, uint64_t schema_version,
                                                        const std::span<const uint32_t>* labels) {
  if (auto why = property_json::unreadable_reason(properties, kLevelsAroundProperties)) {
    return std::unexpected(codec_errors::record_unstorable(*why));
  }
  auto out = std::make_shared<std::string>();
  out->reserve(record_size_hint(properties));
  *out += kHead;
  property_json::write_map(properties, *out);
  append_tail(*out, schema_version, labels);
  // A small record is copied to a buffer of its size (the memtable keeps it); a large one is
  // adopted as written, its unused capacity never touched, so it is never held twice.
  if (out->size() < kAdoptRecordBytes) return platform::Bytes::copy_of(std::string_view(*out));
  const auto* data = reinterpret_cast<const uint8_t*>(out->data());
  const size_t size = out->size();
  return platform::Bytes::adopt(std::move(out), data, size);
}

size_t digits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The length of what append_tail writes.
size_t tail_size(uint64_t schema_version, const std::span<const uint32_t>* labels) {
  size_t n = kVersionField.size() + digits(schema_version) + 1;
  if (labels) {
    n += kLabelsField.size() + 1;
    for (size_t i = 0; i < labels->size(); ++i) n += (i ? 1 : 0) + digits((*labels)[i]);
  }
  return n;
}

// Staging writes a record per row: its text is built in a buffer of its exact size, which the
// record then adopts without a copy.
std::expected<platform::Bytes, StorageError> text_record(const PropertiesText& properties, uint64_t schema_version,
                                                         const std::span<const uint32_t>* labels) {
  if (properties.unstorable) return std::unexpected(codec_errors::record_unstorable(*properties.unstorable));
  std::vector<uint8_t> out;
  out.reserve(kHead.size() + properties.text.size() + tail_size(schema_version, labels));
  put(out, kHead);
  put(out, properties.text);
  append_tail(out, schema_version, labels);
  return platform::Bytes(std::move(out));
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
  const std::span<const uint32_t> ids(labels);
  return map_record(properties, schema_version, &ids);
}

std::expected<platform::Bytes, StorageError> EdgeWriteRecord::to_json() const {
  return map_record(properties, schema_version, nullptr);
}

void append_property_text(const core::PropertyValue& value, std::string& out) {
  property_json::write_value(value, out);
}

std::optional<std::string> unstorable_property(std::string_view name, const core::PropertyValue& value) {
  return property_json::unreadable_entry_reason(name, value, kLevelsAroundProperties);
}

std::expected<platform::Bytes, StorageError> node_record_json(const PropertiesText& properties,
                                                              uint64_t schema_version,
                                                              std::span<const uint32_t> labels) {
  return text_record(properties, schema_version, &labels);
}

std::expected<platform::Bytes, StorageError> edge_record_json(const PropertiesText& properties,
                                                              uint64_t schema_version) {
  return text_record(properties, schema_version, nullptr);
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

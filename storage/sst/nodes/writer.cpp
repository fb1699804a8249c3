// write_node_sst: one label's node versions, sorted by id, become one Parquet node table.
//
// The table is built as a sequence of record batches, one per row group, and each is cut by rows
// and by record bytes so that a reader can later decode any row group whole inside one read's
// budget; one batch for the whole table would let a memtable of a few GiB produce a table its own
// readers refuse. Declared properties get typed columns, every other property rides in the row's
// overflow JSON cell, and a tombstone is a row of nulls with its flag set. Every batch is checked
// (schema, system columns, strictly ascending ids) before it is written, and the statistics the
// manifest keeps (id range, LSN range, schema versions, per-property min/max/null counts) are
// taken as the rows pass or read back from the finished file's own footer, so the manifest states
// exactly what the stored file says rather than what the writer meant to write. Nothing here does
// I/O: the caller uploads the bytes.
#include "storage/sst/nodes/writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include "core/property_value.h"
#include "platform/columnar/builder.h"
#include "platform/json/writer.h"
#include "platform/parquet/writer.h"
#include "platform/text/float_text.h"
#include "storage/codec/tagged_value.h"
#include "storage/model/write_record.h"
#include "storage/sst/errors.h"
#include "storage/sst/hll.h"
#include "storage/sst/nodes/layout.h"

namespace velkor::storage::nodes {

namespace col = platform::columnar;
using core::PropertyValue;
using Kind = core::DataType::Kind;

namespace {

// A 64-bit float in plain positional notation with its shortest round-trip digits.
std::string positional_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  platform::text::ShortestDigits d = platform::text::shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  if (d.digits == "0") return out + "0";
  int point = d.exponent + 1;  // digits before the decimal point
  int n = static_cast<int>(d.digits.size());
  if (point <= 0) return out + "0." + std::string(static_cast<size_t>(-point), '0') + d.digits;
  if (point >= n) return out + d.digits + std::string(static_cast<size_t>(point - n), '0');
  return out + d.digits.substr(0, static_cast<size_t>(point)) + "." + d.digits.substr(static_cast<size_t>(point));
}

// The short id form of the row-order message: first four bytes in hex, then an ellipsis.
std::string short_id(const core::NodeId& id) {
  const auto& b = id.bytes();
  return fmt::format("{:02x}{:02x}{:02x}{:02x}\u2026", b[0], b[1], b[2], b[3]);
}

StorageError offset_overflow(std::string_view column, uint64_t limit) { return sst_errors::node_column_offsets(column, limit); }

StorageError mismatch(const core::PropertyDef& p, const PropertyValue& v) {
  return sst_errors::node_value_mismatch(p.name(), v.debug_string(), data_type_name(p.data_type()));
}

// The column of one declared property, built cell by cell.
class DeclaredColumn {
 public:
  DeclaredColumn(const core::PropertyDef& def, int64_t rows) : def_(def), type_(property_column_type(def.data_type())) {
    switch (def.data_type().kind) {
      case Kind::Bool: b_ = col::BooleanBuilder(); break;
      case Kind::Int32: b_ = col::NumericBuilder<int32_t>(type_); break;
      case Kind::Date32: b_ = col::NumericBuilder<int32_t>(type_); break;
      case Kind::Int64: b_ = col::NumericBuilder<int64_t>(type_); break;
      case Kind::TimestampMicrosUtc: b_ = col::NumericBuilder<int64_t>(type_); break;
      case Kind::Float32: b_ = col::NumericBuilder<float>(type_); break;
      case Kind::Float64: b_ = col::NumericBuilder<double>(type_); break;
      case Kind::Utf8:
      case Kind::Binary:
      case Kind::Json: b_ = col::StringBuilder(type_); break;
      case Kind::LargeUtf8: b_ = col::LargeStringBuilder(type_); break;
      case Kind::FloatVector:
        b_ = col::FixedSizeListBuilder(type_);
        child_.reserve(rows * def.data_type().dim);
        break;
    }
    std::visit([&](auto& b) {
      if constexpr (requires { b.reserve(rows); }) b.reserve(rows);
    }, b_);
  }

  void append_null() {
    if (def_.data_type().kind == Kind::FloatVector) {
      std::get<col::FixedSizeListBuilder>(b_).append_null();
      for (uint32_t i = 0; i < def_.data_type().dim; ++i) child_.append(0.0f);
      return;
    }
    std::visit([](auto& b) { b.append_null(); }, b_);
  }

  std::expected<void, StorageError> append(const PropertyValue& v, uint64_t offset_limit) {
    const std::string& name = def_.name();
    switch (def_.data_type().kind) {
      case Kind::Bool:
        if (auto* x = v.get_if<bool>()) return std::get<col::BooleanBuilder>(b_).append(*x), ok();
        break;
      case Kind::Int32:
        if (auto* x = v.get_if<int64_t>()) {
          if (*x < INT32_MIN || *x > INT32_MAX) return std::unexpected(sst_errors::node_int32_range(name, *x));
          return std::get<col::NumericBuilder<int32_t>>(b_).append(static_cast<int32_t>(*x)), ok();
        }
        break;
      case Kind::Int64:
        if (auto* x = v.get_if<int64_t>()) return std::get<col::NumericBuilder<int64_t>>(b_).append(*x), ok();
        break;
      case Kind::Float32:
        if (auto* x = v.get_if<double>()) {
          float f = static_cast<float>(*x);
          if (std::isfinite(*x) && std::isinf(f)) {
            return std::unexpected(sst_errors::node_float32_overflow(name, positional_text(*x)));
          }
          return std::get<col::NumericBuilder<float>>(b_).append(f), ok();
        }
        break;
      case Kind::Float64:
        if (auto* x = v.get_if<double>()) return std::get<col::NumericBuilder<double>>(b_).append(*x), ok();
        break;
      case Kind::Utf8:
      case Kind::LargeUtf8:
        if (auto* x = v.get_if<std::string>()) return append_bytes(*x, offset_limit);
        break;
      case Kind::Binary:
        if (auto* x = v.get_if<std::vector<uint8_t>>()) {
          return append_bytes(std::string_view(reinterpret_cast<const char*>(x->data()), x->size()), offset_limit);
        }
        break;
      case Kind::Date32:
        if (auto* x = v.get_if<core::Date>()) return std::get<col::NumericBuilder<int32_t>>(b_).append(x->days), ok();
        if (auto* x = v.get_if<int64_t>()) {
          if (*x < INT32_MIN || *x > INT32_MAX) return std::unexpected(sst_errors::node_date_range(name, *x));
          return std::get<col::NumericBuilder<int32_t>>(b_).append(static_cast<int32_t>(*x)), ok();
        }
        break;
      case Kind::TimestampMicrosUtc:
        if (auto* x = v.get_if<core::DateTime>()) return std::get<col::NumericBuilder<int64_t>>(b_).append(x->micros), ok();
        if (auto* x = v.get_if<int64_t>()) return std::get<col::NumericBuilder<int64_t>>(b_).append(*x), ok();
        break;
      case Kind::FloatVector:
        if (auto* x = v.get_if<std::vector<float>>()) {
          if (x->size() != def_.data_type().dim) {
            return std::unexpected(sst_errors::node_vector_dim(name, x->size(), def_.data_type().dim));
          }
          std::get<col::FixedSizeListBuilder>(b_).append();
          for (float f : *x) child_.append(f);
          return {};
        }
        break;
      case Kind::Json: {
        std::string text;
        property_json::write_value(v, text);
        return append_bytes(text, offset_limit);
      }
    }
    return std::unexpected(mismatch(def_, v));
  }

  std::expected<col::ArrayPtr, col::ColumnarError> finish() {
    if (def_.data_type().kind == Kind::FloatVector) {
      auto child = child_.finish();
      if (!child) return std::unexpected(child.error());
      return std::get<col::FixedSizeListBuilder>(b_).finish(*child);
    }
    return std::visit([](auto& b) -> std::expected<col::ArrayPtr, col::ColumnarError> {
      if constexpr (std::is_same_v<std::decay_t<decltype(b)>, col::FixedSizeListBuilder>) {
        return std::unexpected(col::ColumnarError::invalid_argument("fixed-size list without values"));
      } else {
        return b.finish();
      }
    }, b_);
  }

 private:
  static std::expected<void, StorageError> ok() { return {}; }

  std::expected<void, StorageError> append_bytes(std::string_view bytes, uint64_t offset_limit) {
    std::expected<void, col::ColumnarError> r;
    if (auto* b = std::get_if<col::LargeStringBuilder>(&b_)) {
      r = b->append(bytes);
    } else {
      bytes_ += bytes.size();
      if (bytes_ > offset_limit) return std::unexpected(offset_overflow(property_column(def_.name()), offset_limit));
      r = std::get<col::StringBuilder>(b_).append(bytes);
    }
    if (!r) return std::unexpected(sst_errors::node_column_build(property_column(def_.name()), r.error().text()));
    return {};
  }

  const core::PropertyDef& def_;
  col::DataType type_;
  std::variant<col::BooleanBuilder, col::NumericBuilder<int32_t>, col::NumericBuilder<int64_t>, col::NumericBuilder<float>,
               col::NumericBuilder<double>, col::StringBuilder, col::LargeStringBuilder, col::FixedSizeListBuilder>
      b_ = col::BooleanBuilder();
  col::NumericBuilder<float> child_{col::DataType::float32()};
  uint64_t bytes_ = 0;
};

// Fills the column's sketch from the finished batch, by the column's own cell type.
void fill_sketch(HllSketch& sketch, const col::ArrayPtr& array, const core::DataType& type) {
  auto each = [&](auto typed, auto&& insert) {
    if (!typed) return;
    for (int64_t i = 0; i < typed->length(); ++i) {
      if (!typed->is_null(i)) insert(typed->value(i));
    }
  };
  switch (type.kind) {
    case Kind::Bool:
      each(col::BooleanArray::from(array), [&](bool v) { sketch.insert(StatScalar::boolean(v)); });
      break;
    case Kind::Int32:
      each(col::Int32Array::from(array), [&](int32_t v) { sketch.insert(StatScalar::int32(v)); });
      break;
    case Kind::Date32:
      each(col::Date32Array::from(array), [&](int32_t v) { sketch.insert(StatScalar::date32(v)); });
      break;
    case Kind::Int64:
      each(col::Int64Array::from(array), [&](int64_t v) { sketch.insert(StatScalar::int64(v)); });
      break;
    case Kind::TimestampMicrosUtc:
      each(col::TimestampArray::from(array), [&](int64_t v) { sketch.insert(StatScalar::timestamp_micros_utc(v)); });
      break;
    case Kind::Float32:
      each(col::Float32Array::from(array), [&](float v) { sketch.insert_float32(v); });
      break;
    case Kind::Float64:
      each(col::Float64Array::from(array), [&](double v) { sketch.insert_float64(v); });
      break;
    case Kind::Utf8:
      each(col::StringArray::from(array), [&](std::string_view v) { sketch.insert_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size()}); });
      break;
    case Kind::LargeUtf8:
      each(col::LargeStringArray::from(array), [&](std::string_view v) { sketch.insert_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size()}); });
      break;
    case Kind::Binary:
      each(col::BinaryArray::from(array), [&](std::string_view v) { sketch.insert_bytes({reinterpret_cast<const uint8_t*>(v.data()), v.size()}); });
      break;
    case Kind::FloatVector:
    case Kind::Json:
      break;
  }
}

// The checks and accumulators of one written batch, whose first row is row `first` of the table.
std::expected<void, StorageError> visit_batch(const col::RecordBatch& batch, const col::Schema& schema,
                                              std::span<const core::PropertyDef> properties, size_t first,
                                              std::optional<core::NodeId>& previous, BloomFilter& bloom,
                                              std::map<std::string, HllSketch, std::less<>>& sketches,
                                              NodeSstOutput& out) {
  if (!(*batch.schema() == schema)) {
    return std::unexpected(sst_errors::node_batch_schema(schema.to_string(), batch.schema()->to_string()));
  }
  // The four columns the row checks read, each by name and then by type.
  auto column = [&](std::string_view name) -> std::expected<col::ArrayPtr, StorageError> {
    col::ArrayPtr a = batch.column_by_name(name);
    if (!a) return std::unexpected(sst_errors::node_system_column_absent(name));
    return a;
  };
  auto typed = [](auto array, std::string_view name) -> std::expected<typename decltype(array)::value_type, StorageError> {
    if (!array) return std::unexpected(sst_errors::node_system_column_type(name));
    return std::move(*array);
  };
  auto id_array = column(kNodeIdColumn);
  if (!id_array) return std::unexpected(id_array.error());
  auto id_col = typed(col::FixedSizeBinaryArray::from(*id_array), kNodeIdColumn);
  if (!id_col) return std::unexpected(id_col.error());
  auto tomb_array = column(kTombstoneColumn);
  if (!tomb_array) return std::unexpected(tomb_array.error());
  auto tomb_col = typed(col::BooleanArray::from(*tomb_array), kTombstoneColumn);
  if (!tomb_col) return std::unexpected(tomb_col.error());
  auto lsn_array = column(kLsnColumn);
  if (!lsn_array) return std::unexpected(lsn_array.error());
  auto lsn_col = typed(col::UInt64Array::from(*lsn_array), kLsnColumn);
  if (!lsn_col) return std::unexpected(lsn_col.error());
  auto version_array = column(kSchemaVersionColumn);
  if (!version_array) return std::unexpected(version_array.error());
  auto version_col = typed(col::UInt64Array::from(*version_array), kSchemaVersionColumn);
  if (!version_col) return std::unexpected(version_col.error());

  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    if (id_col->is_null(i)) return std::unexpected(sst_errors::node_id_null());
    if (id_col->byte_width() != 16) return std::unexpected(sst_errors::node_id_width());
    core::NodeId id = core::NodeId::from_bytes(id_col->value(i).data());
    if (previous && !(*previous < id)) {
      return std::unexpected(sst_errors::node_rows_unsorted(short_id(id), short_id(*previous), first + static_cast<size_t>(i)));
    }
    if (!previous) out.min_key = id;
    out.max_key = id;
    previous = id;
    bloom.insert(std::span<const uint8_t, 16>(id.bytes()));
    if (tomb_col->value(i)) ++out.tombstone_count;
    out.min_lsn = std::min(out.min_lsn, lsn_col->value(i));
    out.max_lsn = std::max(out.max_lsn, lsn_col->value(i));
    out.schema_version_min = std::min(out.schema_version_min, version_col->value(i));
    out.schema_version_max = std::max(out.schema_version_max, version_col->value(i));
    ++out.row_count;
  }
  for (const core::PropertyDef& p : properties) {
    auto sk = sketches.find(property_column(p.name()));
    auto array = batch.column_by_name(property_column(p.name()));
    if (sk == sketches.end() || !array || array->length() == 0) continue;
    fill_sketch(sk->second, array, p.data_type());
  }
  return {};
}

// Column statistics of the declared properties, read back from the finished file's footer.
std::expected<std::vector<PropertyColumnStats>, StorageError> column_statistics(
    const platform::Bytes& file, std::span<const core::PropertyDef> properties,
    const std::map<std::string, HllSketch, std::less<>>& sketches) {
  auto md = platform::parquet::read_metadata(file.span());
  if (!md) return std::unexpected(sst_errors::node_step("parquet open for stats", md.error()));
  const platform::parquet::FileMetadata& meta = **md;
  std::vector<PropertyColumnStats> out;
  out.reserve(properties.size());
  for (const core::PropertyDef& p : properties) {
    PropertyColumnStats s;
    s.name = property_column(p.name());
    bool min_unknown = false, max_unknown = false;
    if (auto leaf = meta.find_leaf(s.name)) {
      for (size_t g = 0; g < meta.num_row_groups(); ++g) {
        auto st = meta.statistics(g, *leaf);
        if (!st) continue;
        if (st->null_count && *st->null_count > 0) {
          uint64_t n = static_cast<uint64_t>(*st->null_count);
          s.null_count = s.null_count > UINT64_MAX - n ? UINT64_MAX : s.null_count + n;
        }
        auto physical = meta.leaf(*leaf).physical;
        // A group whose bound cannot be kept (an infinity, or no short upper bound) leaves the
        // table's bound unknown: the other groups' bounds would not bound it.
        if (st->min && !min_unknown) {
          auto v = stat_scalar_from_parquet(physical, p.data_type(), *st->min);
          if (!v) {
            min_unknown = true;
            s.min.reset();
          } else if (StatScalar low = StatScalar::lower_bound(std::move(*v)); !s.min || !StatScalar::less_than(*s.min, low)) {
            s.min = std::move(low);
          }
        }
        if (st->max && !max_unknown) {
          auto v = stat_scalar_from_parquet(physical, p.data_type(), *st->max);
          if (v) v = StatScalar::upper_bound(std::move(*v));
          if (!v) {
            max_unknown = true;
            s.max.reset();
          } else if (!s.max || StatScalar::less_than(*s.max, *v)) {
            s.max = std::move(v);
          }
        }
      }
    }
    auto sk = sketches.find(s.name);
    if (sk != sketches.end() && sk->second.has_values()) s.ndv_estimate = sk->second.encode();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::expected<col::RecordBatch, StorageError> build_node_batch(const col::SchemaPtr& schema,
                                                               std::span<const core::PropertyDef> properties,
                                                               std::span<const NodeFlushRow> rows, uint64_t offset_limit) {
  const int64_t n = static_cast<int64_t>(rows.size());
  col::FixedSizeBinaryBuilder ids(16);
  col::BooleanBuilder tombstones;
  col::NumericBuilder<uint64_t> lsns(col::DataType::uint64());
  col::ListBuilder labels(schema->field(3).type);
  col::NumericBuilder<uint32_t> label_ids(col::DataType::uint32());
  std::vector<DeclaredColumn> declared;
  declared.reserve(properties.size());
  for (const core::PropertyDef& p : properties) declared.emplace_back(p, n);
  col::StringBuilder overflow(col::DataType::utf8());
  col::NumericBuilder<uint64_t> versions(col::DataType::uint64());
  ids.reserve(n);
  tombstones.reserve(n);
  lsns.reserve(n);
  labels.reserve(n);
  // A row's overflow text is never longer than its record: room for all of them at once, so the
  // column is not copied as it grows.
  uint64_t record_bytes = 0;
  for (const NodeFlushRow& row : rows) record_bytes += row.record ? row.record->size() : 0;
  overflow.reserve(n, static_cast<int64_t>(std::min<uint64_t>(record_bytes, offset_limit)));
  versions.reserve(n);

  uint64_t label_count = 0;
  uint64_t overflow_bytes = 0;
  auto append_labels = [&](std::span<const uint32_t> ids) -> std::expected<void, StorageError> {
    label_count += ids.size();
    if (label_count > offset_limit) return std::unexpected(offset_overflow(kLabelsColumn, offset_limit));
    if (auto r = labels.append(static_cast<int64_t>(ids.size())); !r) {
      return std::unexpected(offset_overflow(kLabelsColumn, offset_limit));
    }
    for (uint32_t id : ids) label_ids.append(id);
    return {};
  };
  // The overflow text of a batch of one row, when it lies in the row's record: the column is
  // made from a slice of the record rather than a copy. A record larger than a row group's cut
  // stands alone in its batch (write_node_sst), so the largest texts are never copied here.
  std::optional<platform::Bytes> sole_overflow;
  // The undeclared properties' object text, none when there are none; `record`, when given,
  // holds the text.
  auto append_overflow = [&](std::string_view object, const platform::Bytes* record) -> std::expected<void, StorageError> {
    if (object.empty()) {
      overflow.append_null();
      return {};
    }
    overflow_bytes += object.size();
    if (overflow_bytes > offset_limit) return std::unexpected(offset_overflow(kOverflowColumn, offset_limit));
    if (n == 1 && record != nullptr) {
      sole_overflow = record->slice(static_cast<size_t>(object.data() - record->view().data()), object.size());
      return {};
    }
    if (auto r = overflow.append(object); !r) return std::unexpected(offset_overflow(kOverflowColumn, offset_limit));
    return {};
  };
  std::string text;
  for (const NodeFlushRow& row : rows) {
    if (auto r = ids.append(row.id.bytes()); !r) return std::unexpected(sst_errors::node_step("node_id append", r.error().text()));
    lsns.append(row.lsn);
    if (!row.record) {
      tombstones.append(true);
      (void)labels.append(0);
      for (DeclaredColumn& c : declared) c.append_null();
      overflow.append_null();
      versions.append(0);
      continue;
    }
    // Without declared properties the overflow object is the record's properties text itself,
    // so a record of the compact form is only cut apart, not read.
    if (row.compact && properties.empty()) {
      if (auto parts = compact_node_parts(row.record->view())) {
        tombstones.append(false);
        if (auto ok = append_labels(parts->labels); !ok) return std::unexpected(ok.error());
        const std::string_view object = parts->properties == "{}" ? std::string_view() : parts->properties;
        if (auto ok = append_overflow(object, &*row.record); !ok) return std::unexpected(ok.error());
        versions.append(parts->schema_version);
        continue;
      }
    }
    auto record = NodeWriteRecord::from_json(row.record->view());
    if (!record) return std::unexpected(record.error());
    tombstones.append(false);
    if (auto ok = append_labels(record->labels); !ok) return std::unexpected(ok.error());
    for (size_t i = 0; i < properties.size(); ++i) {
      const PropertyValue* v = record->properties.find(properties[i].name());
      if (v == nullptr || v->is_null()) {
        declared[i].append_null();
      } else if (auto r = declared[i].append(*v, offset_limit); !r) {
        return std::unexpected(r.error());
      }
    }
    // Undeclared properties, in key order, as one tagged JSON object.
    text.clear();
    for (const auto& [name, value] : record->properties) {
      bool is_declared = false;
      for (const core::PropertyDef& p : properties) is_declared = is_declared || p.name() == name;
      if (is_declared) continue;
      text += text.empty() ? '{' : ',';
      platform::json::append_string(text, name);
      text += ':';
      property_json::write_value(value, text);
    }
    if (!text.empty()) text += '}';
    if (auto ok = append_overflow(text, nullptr); !ok) return std::unexpected(ok.error());
    versions.append(record->schema_version);
  }

  std::vector<col::ArrayPtr> columns;
  columns.reserve(schema->num_fields());
  auto push = [&](std::expected<col::ArrayPtr, col::ColumnarError> a) -> std::expected<void, StorageError> {
    if (!a) return std::unexpected(sst_errors::node_step("node batch build", a.error().text()));
    columns.push_back(std::move(*a));
    return {};
  };
  std::expected<void, StorageError> ok;
  if (ok = push(ids.finish()); !ok) return std::unexpected(ok.error());
  if (ok = push(tombstones.finish()); !ok) return std::unexpected(ok.error());
  if (ok = push(lsns.finish()); !ok) return std::unexpected(ok.error());
  auto children = label_ids.finish();
  if (!children) return std::unexpected(sst_errors::node_step("node batch build", children.error().text()));
  if (ok = push(labels.finish(*children)); !ok) return std::unexpected(ok.error());
  for (DeclaredColumn& c : declared) {
    if (ok = push(c.finish()); !ok) return std::unexpected(ok.error());
  }
  if (sole_overflow) {
    std::vector<int32_t> ends = {0, static_cast<int32_t>(sole_overflow->size())};
    std::vector<uint8_t> offsets(sizeof ends[0] * ends.size());
    std::memcpy(offsets.data(), ends.data(), offsets.size());
    ok = push(col::Array::make(col::DataType::utf8(), 1, platform::Bytes(), {platform::Bytes(std::move(offsets)), *sole_overflow}));
  } else {
    ok = push(overflow.finish());
  }
  if (!ok) return std::unexpected(ok.error());
  if (ok = push(versions.finish()); !ok) return std::unexpected(ok.error());
  auto batch = col::RecordBatch::make(schema, n, std::move(columns));
  if (!batch) return std::unexpected(sst_errors::node_step("node batch build", batch.error().text()));
  return std::move(*batch);
}

std::expected<NodeSstOutput, StorageError> write_node_sst(const core::LabelDef& label, std::span<const NodeFlushRow> rows,
                                                          uint64_t row_group_record_bytes) {
  platform::runtime::WorkerPool here(0);
  return write_node_sst(label, rows, here, row_group_record_bytes);
}

std::expected<NodeSstOutput, StorageError> write_node_sst(const core::LabelDef& label, std::span<const NodeFlushRow> rows,
                                                          platform::runtime::WorkerPool& pool,
                                                          uint64_t row_group_record_bytes) {
  for (const core::PropertyDef& p : label.properties) {
    if (auto r = core::validate_property_name(p.name()); !r) {
      return std::unexpected(
          sst_errors::node_invalid_property(label.name, p.name(), r.error().to_string()));
    }
  }
  col::SchemaPtr schema = node_sst_schema(label.properties);
  platform::parquet::WriterOptions options;
  options.row_group_rows = kRowGroupRows;
  auto writer = platform::parquet::FileWriter::open(schema, options);
  if (!writer) return std::unexpected(sst_errors::node_step("parquet writer init", writer.error()));

  std::map<std::string, HllSketch, std::less<>> sketches;
  for (const core::PropertyDef& p : label.properties) {
    Kind k = p.data_type().kind;
    if (k != Kind::FloatVector && k != Kind::Json) sketches.emplace(property_column(p.name()), HllSketch());
  }
  BloomFilter bloom = BloomFilter::for_keys(rows.size());

  // One batch, and one row group, per run of rows: at most kRowGroupRows rows and, past its
  // first row, at most `row_group_record_bytes` of records.
  struct Run {
    size_t begin = 0;
    size_t end = 0;
    uint64_t record_bytes = 0;
  };
  std::vector<Run> runs;
  for (size_t begin = 0; begin < rows.size();) {
    Run run{begin, begin, 0};
    while (run.end < rows.size() && static_cast<int64_t>(run.end - begin) < kRowGroupRows) {
      const uint64_t size = rows[run.end].record ? rows[run.end].record->size() : 0;
      if (run.end > begin && run.record_bytes + size > row_group_record_bytes) break;
      run.record_bytes += size;
      ++run.end;
    }
    runs.push_back(run);
    begin = run.end;
  }

  NodeSstOutput out;
  out.min_lsn = UINT64_MAX;
  out.schema_version_min = UINT64_MAX;
  std::optional<core::NodeId> previous;
  // The runs go in waves: each wave's batches are built and encoded side by side on the pool,
  // then checked and appended in row order on this thread, so the file and every check see the
  // rows exactly as one thread would, and a wave holds at most kRowGroupsEncodedAtOnce groups.
  struct Group {
    std::optional<std::expected<col::RecordBatch, StorageError>> batch;
    std::optional<std::expected<platform::parquet::EncodedRowGroup, platform::parquet::ParquetError>> encoded;
  };
  for (size_t first = 0; first < runs.size();) {
    size_t last = first + 1;
    uint64_t wave_bytes = runs[first].record_bytes;
    while (last < runs.size() && last - first < kRowGroupsEncodedAtOnce &&
           wave_bytes + runs[last].record_bytes <= kRowGroupRecordBytes) {
      wave_bytes += runs[last].record_bytes;
      ++last;
    }
    std::vector<Group> groups(last - first);
    // A run after one that failed need not be built: the earlier failure is the one reported.
    std::atomic<size_t> failed{groups.size()};
    std::vector<std::function<std::expected<void, StorageError>()>> tasks;
    for (size_t i = 0; i < groups.size(); ++i) {
      tasks.emplace_back([&, i]() -> std::expected<void, StorageError> {
        if (i > failed.load()) return {};
        const Run& run = runs[first + i];
        Group& g = groups[i];
        g.batch = build_node_batch(schema, label.properties, rows.subspan(run.begin, run.end - run.begin));
        if (*g.batch) g.encoded = writer->encode_row_group(**g.batch);
        if (!*g.batch || !*g.encoded) {
          for (size_t seen = failed.load(); i < seen && !failed.compare_exchange_weak(seen, i);) {
          }
        }
        return {};
      });
    }
    (void)platform::runtime::join_all(pool, std::move(tasks));
    for (size_t i = 0; i < groups.size(); ++i) {
      Group& g = groups[i];
      if (!*g.batch) return std::unexpected(g.batch->error());
      if (auto ok = visit_batch(**g.batch, *schema, label.properties, runs[first + i].begin, previous, bloom, sketches, out);
          !ok) {
        return std::unexpected(ok.error());
      }
      if (!*g.encoded) return std::unexpected(sst_errors::node_step("parquet write", g.encoded->error()));
      if (auto w = writer->append_row_group(std::move(**g.encoded)); !w) {
        return std::unexpected(sst_errors::node_step("parquet write", w.error()));
      }
      g = Group{};
    }
    first = last;
  }

  auto file = writer->close();
  if (!file) return std::unexpected(sst_errors::node_step("parquet close", file.error()));
  if (out.row_count == 0) {
    out.min_lsn = 0;
    out.schema_version_min = 0;
  }
  out.parquet = std::move(*file);
  if (!label.properties.empty()) {
    auto stats = column_statistics(out.parquet, label.properties, sketches);
    if (!stats) return std::unexpected(stats.error());
    out.property_stats = std::move(*stats);
  }
  if (out.parquet.size() >= BloomFilter::kMinTableBytes) out.bloom = std::move(bloom);
  return out;
}

}  // namespace velkor::storage::nodes

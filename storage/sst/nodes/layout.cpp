// The node-table layout in code: the Arrow schema for a label's declared properties, the column
// names and types, and the conversion of a Parquet statistic back to a statistics value. Both the
// writer and the reader build the schema here, so what is written and what is expected cannot
// drift apart.
#include "storage/sst/nodes/layout.h"

#include <cstring>

#include "platform/text/utf8.h"

namespace velkor::storage::nodes {

namespace col = platform::columnar;
using Kind = core::DataType::Kind;

// The prefix keeps a declared property apart from the system columns: a property named lsn becomes
// prop_lsn and cannot collide with the lsn column.
std::string property_column(std::string_view property) {
  std::string out(kPropertyPrefix);
  out += property;
  return out;
}

// The mapping is not reversible: Utf8 and Json both give utf8, so a file's column type alone
// cannot tell text from tagged JSON. Code that decodes a cell or a statistic therefore goes by the
// declared kind.
col::DataType property_column_type(const core::DataType& type) {
  switch (type.kind) {
    case Kind::Bool: return col::DataType::boolean();
    case Kind::Int32: return col::DataType::int32();
    case Kind::Int64: return col::DataType::int64();
    case Kind::Float32: return col::DataType::float32();
    case Kind::Float64: return col::DataType::float64();
    case Kind::Utf8: return col::DataType::utf8();
    case Kind::LargeUtf8: return col::DataType::large_utf8();
    case Kind::Binary: return col::DataType::binary();
    case Kind::Date32: return col::DataType::date32();
    case Kind::TimestampMicrosUtc: return col::DataType::timestamp(col::TimeUnit::Microsecond, "UTC");
    case Kind::FloatVector:
      return col::DataType::fixed_size_list(col::Field("item", col::DataType::float32(), false),
                                            static_cast<int32_t>(type.dim));
    case Kind::Json: return col::DataType::utf8();
  }
  return col::DataType::utf8();
}

// Position matters as much as name, because check_node_schema_fields compares this list with the
// file's index by index. With two declared properties there are eight fields: the properties sit
// at indexes 4 and 5, the overflow at 6 and the schema version at 7.
col::SchemaPtr node_sst_schema(std::span<const core::PropertyDef> properties) {
  std::vector<col::Field> fields;
  fields.reserve(6 + properties.size());
  fields.emplace_back(std::string(kNodeIdColumn), col::DataType::fixed_size_binary(16), false);
  fields.emplace_back(std::string(kTombstoneColumn), col::DataType::boolean(), false);
  fields.emplace_back(std::string(kLsnColumn), col::DataType::uint64(), false);
  fields.emplace_back(std::string(kLabelsColumn), col::DataType::list(col::Field("item", col::DataType::uint32(), true)),
                      false);
  for (const core::PropertyDef& p : properties) {
    // Property columns are nullable whatever the declaration says, since a row without the
    // property, a tombstone included, still needs a cell.
    fields.emplace_back(property_column(p.name()), property_column_type(p.data_type()), true);
  }
  fields.emplace_back(std::string(kOverflowColumn), col::DataType::utf8(), true);
  fields.emplace_back(std::string(kSchemaVersionColumn), col::DataType::uint64(), false);
  return std::make_shared<const col::Schema>(std::move(fields));
}

namespace {

// Gives nothing unless the width is exactly that of T, so a short or long statistic is never
// partly read. The copy through memcpy is needed because the bytes of a string view need not be
// aligned for T.
template <typename T>
std::optional<T> plain(std::string_view bytes) {
  if (bytes.size() != sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, bytes.data(), sizeof(T));
  return v;
}

}  // namespace

// An empty result means that the bound is unknown, not that the column has no values. The physical
// type is tested before the bytes are interpreted: an Int64 chunk under a declared Int32 gives no
// bound instead of a wrong one.
std::optional<StatScalar> stat_scalar_from_parquet(platform::parquet::PhysicalType physical, const core::DataType& type,
                                                   std::string_view bytes) {
  using P = platform::parquet::PhysicalType;
  switch (type.kind) {
    case Kind::Bool:
      if (physical != P::Boolean || bytes.size() != 1) return std::nullopt;
      return StatScalar::boolean(bytes[0] != 0);
    case Kind::Int32:
    // Int32 and Date32 share one physical type and one width, so only the declared kind decides
    // which scalar the four bytes become.
    case Kind::Date32: {
      if (physical != P::Int32) return std::nullopt;
      auto v = plain<int32_t>(bytes);
      if (!v) return std::nullopt;
      return type.kind == Kind::Int32 ? StatScalar::int32(*v) : StatScalar::date32(*v);
    }
    case Kind::Int64:
    case Kind::TimestampMicrosUtc: {
      if (physical != P::Int64) return std::nullopt;
      auto v = plain<int64_t>(bytes);
      if (!v) return std::nullopt;
      return type.kind == Kind::Int64 ? StatScalar::int64(*v) : StatScalar::timestamp_micros_utc(*v);
    }
    case Kind::Float32: {
      auto v = physical == P::Float ? plain<float>(bytes) : std::nullopt;
      return v ? StatScalar::float32(*v) : std::nullopt;
    }
    case Kind::Float64: {
      auto v = physical == P::Double ? plain<double>(bytes) : std::nullopt;
      return v ? StatScalar::float64(*v) : std::nullopt;
    }
    case Kind::Utf8:
    case Kind::LargeUtf8:
      // A long text's bound is a shortened prefix, and one that ends inside a multi-byte character
      // is not valid UTF-8. Such a bound is dropped, which costs pruning but not correctness.
      if (physical != P::ByteArray || !platform::text::is_valid_utf8(bytes)) return std::nullopt;
      return type.kind == Kind::Utf8 ? StatScalar::utf8(std::string(bytes)) : StatScalar::large_utf8(std::string(bytes));
    case Kind::Binary:
    // Json bounds become binary scalars without a UTF-8 test: they are bounds on the bytes of the
    // tagged text, not on the values it encodes.
    case Kind::Json:
      if (physical != P::ByteArray) return std::nullopt;
      return StatScalar::binary(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // A vector's leaf holds its single floats, so a minimum or maximum there would describe
    // elements and not whole vectors.
    case Kind::FloatVector:
      return std::nullopt;
  }
  return std::nullopt;
}

// The views point at string literals, so they stay valid for the whole run and callers may keep
// them.
std::string_view data_type_name(const core::DataType& type) {
  switch (type.kind) {
    case Kind::Bool: return "Bool";
    case Kind::Int32: return "Int32";
    case Kind::Int64: return "Int64";
    case Kind::Float32: return "Float32";
    case Kind::Float64: return "Float64";
    case Kind::Utf8: return "Utf8";
    case Kind::LargeUtf8: return "LargeUtf8";
    case Kind::Binary: return "Binary";
    case Kind::Date32: return "Date32";
    case Kind::TimestampMicrosUtc: return "TimestampMicrosUtc";
    case Kind::FloatVector: return "FloatVector";
    case Kind::Json: return "Json";
  }
  return "";
}

}  // namespace velkor::storage::nodes

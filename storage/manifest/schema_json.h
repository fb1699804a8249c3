// JSON form of the declared schema and the label dictionary, as a manifest body holds them.
//
//   Schema           {"version","labels":{name: LabelDef...},"edge_types":{name: EdgeTypeDef...}}
//   LabelDef         {"name","properties":[PropertyDefRepr...]}
//   EdgeTypeDef      {"name","src_label","dst_label","properties":[...]}  (properties default [])
//   PropertyDefRepr  {"name","data_type","nullable","unique","indexed"}   (flags default false)
//   DataType         "Int64" ... or {"FloatVector":{"dim":N}}; read also as {"Int64":null}
//                    and {"FloatVector":[N]}
//   LabelDict        ["name", ...] in id order, repeats kept; the index is rebuilt on reading
// Maps are written in key order; on reading a repeated key keeps the later entry. Every
// property read passes the property-name rule; a refusal fails the reading with the core
// error's text.
#pragma once

#include "core/label_dict.h"
#include "core/schema.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velkor::storage {

void write_schema_json(const core::Schema& schema, platform::json::Writer& w);
platform::json::Result<core::Schema> read_schema_json(platform::json::Reader& r);

void write_data_type_json(const core::DataType& type, platform::json::Writer& w);
platform::json::Result<core::DataType> read_data_type_json(platform::json::Reader& r);

void write_label_dict_json(const core::LabelDict& dict, platform::json::Writer& w);
platform::json::Result<core::LabelDict> read_label_dict_json(platform::json::Reader& r);

}  // namespace velkor::storage

// velkor._testing: hooks for the Python tests only, built beside the extension but never part of
// the package's public surface. They reach stored values that the Client's own methods cannot
// write (dates, lists, maps, deep nesting), so the read conversions can be tested end to end.
//
//   property_to_py(text)  the Python form of one property value given in its tagged JSON form
//   commit_node(uri, label, id, properties_json)
//   commit_edge(uri, edge_type, src, dst, properties_json)
//                         open the namespace's writer session, stage one put whose properties
//                         are given as a tagged JSON property map, commit, close
//   edge_record(properties, direct)
//                         the edge write record (text) the Client would stage for the dict
//                         `properties`: written straight from the Python values (direct=True, the
//                         bulk rows' way) or through a PropertyMap; raises as staging would
#include <fmt/format.h>

#include "py/src/convert.h"
#include "py/src/errors.h"
#include "storage/codec/tagged_value.h"
#include "storage/graph_store.h"
#include "storage/ingest/writer_session.h"
#include "storage/namespace/uri.h"

namespace velkor::py {
namespace {

PyObject* property_to_py(PyObject*, PyObject* arg) {
  const char* text = PyUnicode_AsUTF8(arg);
  if (text == nullptr) return nullptr;
  auto value = storage::property_json::decode_value_text(text);
  if (!value) return errors::raise(ExcClass::Value, value.error().to_string());
  return convert::property_to_py(*value).release();
}

// Stages one put with `stage(session, properties)` on a fresh session of `uri` and commits it.
template <typename Stage>
PyObject* commit_one(const char* uri, const char* properties_json, Stage&& stage) {
  auto properties = storage::property_json::decode_map_text(properties_json);
  if (!properties) return errors::raise(ExcClass::Value, properties.error().to_string());
  auto opened = storage::open_store_uri(uri);
  if (!opened) return errors::raise(errors::uri_error(opened.error()));
  auto session = storage::WriterSession::open(opened->paths.prefix, opened->paths.namespace_, opened->store);
  if (!session) return errors::raise(errors::storage_error(session.error()));
  if (auto ok = stage(*session, std::move(*properties)); !ok) return errors::raise(errors::storage_error(ok.error()));
  auto receipt = session->commit_batch();
  if (!receipt) return errors::raise(errors::storage_error(receipt.error()));
  Py_RETURN_NONE;
}

PyObject* commit_node(PyObject*, PyObject* args) {
  const char* uri = nullptr;
  const char* label = nullptr;
  const char* id_text = nullptr;
  const char* properties_json = nullptr;
  if (!PyArg_ParseTuple(args, "ssss", &uri, &label, &id_text, &properties_json)) return nullptr;
  auto id = convert::parse_uuid(id_text);
  if (!id) return nullptr;
  return commit_one(uri, properties_json, [&](storage::WriterSession& s, core::PropertyMap properties) {
    return s.upsert_node(std::string(label), *id, storage::NodeWriteRecord{std::move(properties), 0, {}});
  });
}

PyObject* commit_edge(PyObject*, PyObject* args) {
  const char* uri = nullptr;
  const char* edge_type = nullptr;
  const char* src_text = nullptr;
  const char* dst_text = nullptr;
  const char* properties_json = nullptr;
  if (!PyArg_ParseTuple(args, "sssss", &uri, &edge_type, &src_text, &dst_text, &properties_json)) return nullptr;
  auto src = convert::parse_uuid(src_text);
  if (!src) return nullptr;
  auto dst = convert::parse_uuid(dst_text);
  if (!dst) return nullptr;
  return commit_one(uri, properties_json, [&](storage::WriterSession& s, core::PropertyMap properties) {
    return s.upsert_edge(edge_type, *src, *dst, storage::EdgeWriteRecord{std::move(properties), 0});
  });
}

PyObject* edge_record(PyObject*, PyObject* args) {
  PyObject* properties = nullptr;
  int direct = 0;
  if (!PyArg_ParseTuple(args, "O!p", &PyDict_Type, &properties, &direct)) return nullptr;
  std::expected<platform::Bytes, storage::StorageError> record;
  if (direct) {
    storage::PropertiesText text;
    if (!convert::row_properties_text(properties, {}, text)) return nullptr;
    record = storage::edge_record_json(text, storage::kClientSchemaVersion);
  } else {
    auto map = convert::properties_from_py(properties);
    if (!map) return nullptr;
    record = storage::EdgeWriteRecord{std::move(*map), storage::kClientSchemaVersion}.to_json();
  }
  if (!record) return errors::raise(errors::storage_error(record.error()));
  return convert::text_to_py(record->view()).release();
}

PyMethodDef kMethods[] = {
    {"property_to_py", property_to_py, METH_O, nullptr},
    {"commit_node", commit_node, METH_VARARGS, nullptr},
    {"commit_edge", commit_edge, METH_VARARGS, nullptr},
    {"edge_record", edge_record, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_testing", "Test hooks of velkor.", 0, kMethods,
                          nullptr,               nullptr,    nullptr,                nullptr};

}  // namespace
}  // namespace velkor::py

PyMODINIT_FUNC PyInit__testing() { return PyModule_Create(&velkor::py::module_def); }

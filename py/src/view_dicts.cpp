// Storage views to Python dicts. Keys are inserted in a fixed order and properties in name order,
// so two reads of one node give equal dicts with equal iteration order, whatever the storage path
// (memtable or table) the view came from.
#include "py/src/view_dicts.h"

#include "py/src/convert.h"

namespace velkor::py::convert {

namespace {

// Stores `value` under `key`; false (exception set) when the value was not built or not stored.
bool put(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef labels_list(const std::set<std::string>& labels) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(labels.size())));
  if (!list) return {};
  Py_ssize_t i = 0;
  for (const std::string& label : labels) {
    PyRef item = text_to_py(label);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), i++, item.release());
  }
  return list;
}

template <typename View, PyRef (*ToDict)(const View&)>
PyRef to_list(std::span<const View> views) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(views.size())));
  if (!list) return {};
  for (size_t i = 0; i < views.size(); ++i) {
    PyRef item = ToDict(views[i]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace

PyRef node_to_dict(const storage::NodeView& node) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyObject* d = dict.get();
  const std::string_view first = node.labels.empty() ? std::string_view() : std::string_view(*node.labels.begin());
  if (!put(d, "id", node_id_to_py(node.id)) || !put(d, "label", text_to_py(first)) ||
      !put(d, "labels", labels_list(node.labels)) || !put(d, "lsn", PyRef::steal(PyLong_FromUnsignedLongLong(node.lsn))) ||
      !put(d, "schema_version", PyRef::steal(PyLong_FromUnsignedLongLong(node.schema_version))) ||
      !put(d, "properties", properties_to_py(node.properties))) {
    return {};
  }
  return dict;
}

PyRef edge_to_dict(const storage::EdgeView& edge) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyObject* d = dict.get();
  if (!put(d, "edge_type", text_to_py(edge.edge_type)) || !put(d, "src", node_id_to_py(edge.src)) ||
      !put(d, "dst", node_id_to_py(edge.dst)) || !put(d, "lsn", PyRef::steal(PyLong_FromUnsignedLongLong(edge.lsn))) ||
      !put(d, "properties", properties_to_py(edge.properties))) {
    return {};
  }
  return dict;
}

PyRef nodes_to_list(std::span<const storage::NodeView> nodes) {
  return to_list<storage::NodeView, node_to_dict>(nodes);
}

PyRef edges_to_list(std::span<const storage::EdgeView> edges) {
  return to_list<storage::EdgeView, edge_to_dict>(edges);
}

}  // namespace velkor::py::convert

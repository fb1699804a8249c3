// The Client's read methods: node lookup, edge lookups, label and edge-type scans, and the
// label scan as a pyarrow table.
//
// Each takes one snapshot of the committed state under the session mutex, with the client's own
// table cache installed in it, reads, drops the snapshot and releases the mutex; the Python
// objects are built afterwards, with only the interpreter lock held.
#include <fmt/format.h>

#include <set>

#include "py/src/args.h"
#include "py/src/client.h"
#include "py/src/convert.h"
#include "py/src/view_dicts.h"
#include "storage/read/snapshot.h"

namespace velkor::py {

namespace {

using storage::EdgeView;
using storage::NodeView;
using storage::Snapshot;
using storage::StorageError;
using storage::GraphStore;

// Runs `read(snapshot)` on a snapshot of the committed state that reads through the client's
// table cache.
template <typename Read>
auto read_committed(const ClientState& client, Read&& read) {
  using T = typename decltype(read(std::declval<const Snapshot&>()))::value_type;
  return run_in_session(client, [&](GraphStore& s) -> SessionResult<T> {
    // The snapshot is local to this callback and is gone before the caller sees the result.
    // Whatever `read` returns is used after that, so it must not point into the snapshot.
    Snapshot snapshot = s.snapshot();
    // The cache goes in before `read` runs, since a lookup made earlier would not go through it.
    snapshot.set_sst_cache(client.cache);
    auto r = read(snapshot);
    if (!r) return std::unexpected(errors::storage_error(r.error()));
    return std::move(*r);
  });
}

// Binds (name, id) for lookup_node, out_edges and in_edges.
struct NameAndId {
  std::string name;
  core::NodeId id;
};

// An empty result means that a Python exception is set, so a caller must return nullptr at once
// without raising another. The parameter names come from the caller because the second one differs
// by method: "id", "src" or "dst".
std::optional<NameAndId> bind_name_and_id(const char* full_name, const char* name_param, const char* id_param,
                                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const char* const names[] = {name_param, id_param};
  // The 2 makes both arguments required, which is why a[0] and a[1] are read below without a null
  // check.
  const ArgSpec spec{full_name, names, 2};
  std::array<PyObject*, 2> a{};
  if (!bind_args(spec, args, nargs, kwnames, a)) return std::nullopt;
  NameAndId out;
  std::string id_text;
  // The `||` stops at the first argument that fails, so the second conversion never runs with an
  // exception already set.
  if (!arg::string(a[0], name_param, out.name) || !arg::string(a[1], id_param, id_text)) return std::nullopt;
  auto id = convert::parse_uuid(id_text);
  if (!id) return std::nullopt;
  out.id = *id;
  return out;
}

// The single-argument counterpart of bind_name_and_id, with the same contract: empty means the
// exception is set. The name is copied into a std::string, so the read under the session needs no
// Python object.
std::optional<std::string> bind_name(const char* full_name, const char* param, PyObject* const* args,
                                     Py_ssize_t nargs, PyObject* kwnames) {
  const char* const names[] = {param};
  const ArgSpec spec{full_name, names, 1};
  std::array<PyObject*, 1> a{};
  if (!bind_args(spec, args, nargs, kwnames, a)) return std::nullopt;
  std::string out;
  if (!arg::string(a[0], param, out)) return std::nullopt;
  return out;
}

// Runs after the session has been released, so building a long list does not hold up other users
// of the store. If the conversion fails, release() hands back null with the exception set, which
// is what Python expects.
PyObject* edges_result(SessionResult<std::vector<EdgeView>> r) {
  if (!r) return errors::raise(r.error());
  return convert::edges_to_list(*r).release();
}

// One column of the label table: a new list with `cell(node)` per node, handed to pyarrow.array.
template <typename Cell>
bool append_column(PyObject* pa, PyObject* arrays, const std::vector<NodeView>& nodes, Cell&& cell) {
  // The list is created at full length with null slots. If a cell fails halfway, the partly filled
  // list is simply dropped, which CPython allows for null slots.
  PyRef values = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
  if (!values) return false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    PyRef v = cell(nodes[i]);
    if (!v) return false;
    // PyList_SET_ITEM takes over the reference, hence release(). It does not free an old value, so
    // it suits only a fresh list whose slots are each filled once.
    PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), v.release());
  }
  PyRef name = PyRef::steal(PyUnicode_FromString("array"));
  if (!name) return false;
  // pyarrow infers the column type from the values: a column holding nothing but None, or no rows,
  // gets the null type. Values it cannot reconcile, such as an int beside a str, raise here and
  // fail the whole table.
  PyRef array = PyRef::steal(PyObject_CallMethodOneArg(pa, name.get(), values.get()));
  // PyList_Append takes its own reference, so `array` still drops its own on return.
  return array && PyList_Append(arrays, array.get()) == 0;
}

// Builds two parallel lists, column names and column arrays, which from_arrays pairs by position.
// Any new column must therefore be added at the same place in both. Nodes with properties {name,
// age} and {city} give eight columns: the five fixed ones, then age, city, name. An empty
// reference means the exception is set.
PyRef label_table(const std::vector<NodeView>& nodes) {
  // The set merges names shared by several nodes and keeps them sorted, so the column order does
  // not depend on the order of the nodes. It is walked twice below, once for names and once for
  // arrays, and must not change in between.
  std::set<std::string, std::less<>> property_names;
  for (const NodeView& n : nodes) {
    for (const auto& entry : n.properties) property_names.insert(entry.first);
  }
  PyRef pa = errors::import_pyarrow();
  if (!pa) return {};
  PyRef names = PyRef::steal(PyList_New(0));
  PyRef arrays = PyRef::steal(PyList_New(0));
  if (!names || !arrays) return {};
  // This order must match the order of the append_column calls below.
  for (const char* fixed : {"id", "label", "labels", "lsn", "schema_version"}) {
    PyRef n = PyRef::steal(PyUnicode_FromString(fixed));
    if (!n || PyList_Append(names.get(), n.get()) < 0) return {};
  }
  for (const std::string& p : property_names) {
    PyRef n = convert::text_to_py(p);
    if (!n || PyList_Append(names.get(), n.get()) < 0) return {};
  }
  PyObject* a = arrays.get();
  // The chain stops at the first column that fails and leaves that exception in place. A node
  // without labels gets an empty string under "label" and an empty list under "labels".
  const bool fixed_ok =
      append_column(pa.get(), a, nodes, [](const NodeView& n) { return convert::node_id_to_py(n.id); }) &&
      append_column(pa.get(), a, nodes,
                    [](const NodeView& n) { return convert::text_to_py(n.labels.empty() ? std::string_view() : *n.labels.begin()); }) &&
      append_column(pa.get(), a, nodes,
                    [](const NodeView& n) {
                      PyRef list = PyRef::steal(PyList_New(0));
                      for (const std::string& l : n.labels) {
                        PyRef item = convert::text_to_py(l);
                        if (!list || !item || PyList_Append(list.get(), item.get()) < 0) return PyRef();
                      }
                      return list;
                    }) &&
      append_column(pa.get(), a, nodes,
                    [](const NodeView& n) { return PyRef::steal(PyLong_FromUnsignedLongLong(n.lsn)); }) &&
      append_column(pa.get(), a, nodes,
                    [](const NodeView& n) { return PyRef::steal(PyLong_FromUnsignedLongLong(n.schema_version)); });
  if (!fixed_ok) return {};
  for (const std::string& p : property_names) {
    // A node lacking the property contributes None, so each column has one cell per node, as a
    // table needs. Nodes {a: 1} and {b: 2} give a = [1, None] and b = [None, 2].
    const bool ok = append_column(pa.get(), a, nodes, [&](const NodeView& n) {
      const core::PropertyValue* v = n.properties.find(p);
      return v == nullptr ? PyRef::borrow(Py_None) : convert::property_to_py(*v);
    });
    if (!ok) return {};
  }
  PyRef table_class = PyRef::steal(PyObject_GetAttrString(pa.get(), "Table"));
  if (!table_class) return {};
  PyRef from_arrays = PyRef::steal(PyObject_GetAttrString(table_class.get(), "from_arrays"));
  if (!from_arrays) return {};
  return PyRef::steal(PyObject_CallFunctionObjArgs(from_arrays.get(), arrays.get(), names.get(), nullptr));
}

}  // namespace

namespace client_methods {

PyObject* lookup_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto b = bind_name_and_id("Client.lookup_node()", "label", "id", args, nargs, kwnames);
  if (!b) return nullptr;
  // The result has two layers: the outer one tells whether the read failed, the inner one whether
  // the node was found. A missing node is thus None in Python and not an exception.
  auto r = read_committed(client_state(self), [&](const Snapshot& s) { return s.lookup_node(b->name, b->id); });
  if (!r) return errors::raise(r.error());
  if (!*r) Py_RETURN_NONE;
  return convert::node_to_dict(**r).release();
}

PyObject* out_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto b = bind_name_and_id("Client.out_edges()", "edge_type", "src", args, nargs, kwnames);
  if (!b) return nullptr;
  return edges_result(read_committed(client_state(self), [&](const Snapshot& s) { return s.out_edges(b->name, b->id); }));
}

PyObject* in_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto b = bind_name_and_id("Client.in_edges()", "edge_type", "dst", args, nargs, kwnames);
  if (!b) return nullptr;
  return edges_result(read_committed(client_state(self), [&](const Snapshot& s) { return s.in_edges(b->name, b->id); }));
}

PyObject* scan_label(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto label = bind_name("Client.scan_label()", "label", args, nargs, kwnames);
  if (!label) return nullptr;
  auto r = read_committed(client_state(self), [&](const Snapshot& s) { return s.scan_label(*label); });
  if (!r) return errors::raise(r.error());
  return convert::nodes_to_list(*r).release();
}

PyObject* scan_edge_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto edge_type = bind_name("Client.scan_edge_type()", "edge_type", args, nargs, kwnames);
  if (!edge_type) return nullptr;
  return edges_result(
      read_committed(client_state(self), [&](const Snapshot& s) { return s.scan_edge_type(*edge_type); }));
}

PyObject* scan_label_arrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto label = bind_name("Client.scan_label_arrow()", "label", args, nargs, kwnames);
  if (!label) return nullptr;
  // The same read as scan_label; only the conversion differs, and it too runs once the session is
  // released.
  auto r = read_committed(client_state(self), [&](const Snapshot& s) { return s.scan_label(*label); });
  if (!r) return errors::raise(r.error());
  return label_table(*r).release();
}

}  // namespace client_methods
}  // namespace velkor::py

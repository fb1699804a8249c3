// The Client's staging, batch-merge, commit and flush methods.
//
// Each converts and checks everything on the calling thread first; only then does it take the
// session (one acquisition per call, however many rows), so a refused argument stages nothing.
#include <fmt/format.h>

#include <span>

#include "py/src/args.h"
#include "py/src/client.h"
#include "py/src/convert.h"

namespace velkor::py {

namespace {

using core::NodeId;
using core::PropertyMap;
using storage::GraphStore;
using storage::kClientSchemaVersion;
using storage::StorageError;

// The frame's binding step for a Client method.
template <size_t N>
struct Bound {
  // Value-initialised, so a slot that binding does not fill is null. The entries are used only
  // during the call and are not released here.
  std::array<PyObject*, N> a{};
  // Taking `names` as an array of exactly N ties the number of names to the number of slots at
  // compile time.
  bool bind(const char* full_name, const char* const (&names)[N], PyObject* const* args, Py_ssize_t nargs,
            PyObject* kwnames) {
    // Passing N as the last value makes each argument required, so after a successful bind the
    // methods read `a` without null checks. Client.load_vault passes 1 for six names and has to
    // test the other five.
    const ArgSpec spec{full_name, names, N};
    return bind_args(spec, args, nargs, kwnames, a);
  }
};

// An operation's result with a storage failure mapped to its exception.
template <typename T>
SessionResult<T> mapped(std::expected<T, StorageError> r) {
  if (!r) return std::unexpected(errors::storage_error(r.error()));
  return std::move(*r);
}

// For operations whose number is of no use to the Python caller: success drops it and returns
// None.
PyObject* none_or_raise(const SessionResult<uint64_t>& r) {
  if (!r) return errors::raise(r.error());
  Py_RETURN_NONE;
}

// A converted row: its properties already in the text their record holds.
struct NodeRow {
  NodeId id;
  storage::PropertiesText properties;
};

// An edge row carries no id of its own; the edge is addressed by its type, which the whole batch
// shares, together with src and dst.
struct EdgeRow {
  NodeId src;
  NodeId dst;
  storage::PropertiesText properties;
};

// The index counts from zero, so a bad third row is reported as "row #2". The result is always
// null; callers that return an optional ignore it and return nullopt themselves.
PyObject* row_error(Py_ssize_t i, std::string_view what) {
  return errors::raise(ExcClass::Value, fmt::format("row #{} {}", i, what));
}

// The row's value under `key` (a new reference), or empty with the exception set: the lookup's
// own error, else ValueError "row #{i} {missing}".
// `key` is one of the row keys below, made once per process and kept, as the interpreter keeps
// its interned names: every row of a batch looks them up.
PyRef required_item(PyObject* row, Py_ssize_t i, PyObject*& key_object, const char* key, std::string_view missing) {
  // `key_object` refers to one of the static pointers below, so the string is made on first use
  // and found there by later rows and calls. If creation fails the pointer stays null and the next
  // call tries again.
  if (key_object == nullptr) key_object = PyUnicode_InternFromString(key);
  if (key_object == nullptr) return {};
  // The dict lends its value; borrow() makes it a counted reference, so the value survives even if
  // the row is changed while it is being converted.
  PyRef item = PyRef::borrow(PyDict_GetItemWithError(row, key_object));
  // A null item has two causes. An exception already set comes from the lookup itself and is kept;
  // otherwise the key is absent and the row error is raised. A key present with the value None is
  // not missing here and is left to the string check.
  if (!item && !PyErr_Occurred()) row_error(i, missing);
  return item;
}

// Shared by all clients in the process and never released. They are touched only during row
// conversion, before the session is taken, while the calling thread holds the interpreter lock.
PyObject* id_key = nullptr;
PyObject* src_key = nullptr;
PyObject* dst_key = nullptr;

// Converts every row of `rows` with `convert_row(i, row)`; rows appended during the walk are not
// looked at, a list that shrinks ends the walk early.
template <typename Row, typename ConvertRow>
std::optional<std::vector<Row>> convert_rows(PyObject* rows, ConvertRow&& convert_row) {
  const Py_ssize_t start = PyList_GET_SIZE(rows);
  std::vector<Row> out;
  out.reserve(static_cast<size_t>(start));
  // Converting a row can run Python code that alters the list, and PyList_GET_ITEM checks no
  // bounds, so the current size is read again on each pass. With 5 rows at the start and a cut to
  // 3 during row 1, rows 0 to 2 are converted and the batch has 3 rows.
  for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(rows); ++i) {
    // Holds a reference of its own, since the list may drop the row while it is being converted.
    PyRef row = PyRef::borrow(PyList_GET_ITEM(rows, i));
    if (!PyDict_Check(row.get())) {
      row_error(i, "is not a dict");
      return std::nullopt;
    }
    std::optional<Row> converted = convert_row(i, row.get());
    // One bad row discards the rows converted so far. Nothing has been staged yet, so the batch
    // fails as a whole.
    if (!converted) return std::nullopt;
    out.push_back(std::move(*converted));
  }
  return out;
}

std::optional<NodeRow> convert_node_row(Py_ssize_t i, PyObject* row) {
  PyRef id_ref = required_item(row, i, id_key, "id", "is missing the required 'id' key (UUID string)");
  if (!id_ref) return std::nullopt;
  std::string_view id_text;
  if (!str_view(id_ref.get(), id_text)) {
    // Drops the exception set by str_view so that the one raised next can name the row.
    PyErr_Clear();
    row_error(i, "'id' is not a string");
    return std::nullopt;
  }
  // `id_text` is only a view, so `id_ref` must stay alive until it has been parsed. A malformed
  // UUID keeps the exception set by parse_uuid.
  auto id = convert::parse_uuid(id_text);
  if (!id) return std::nullopt;
  NodeRow out{*id, {}};
  // The id has been taken from the row already, so its key is named here to keep it out of the
  // properties: {"id": ..., "name": "x"} leaves only name.
  if (!convert::row_properties_text(row, {"id"}, out.properties)) return std::nullopt;
  return out;
}

std::optional<EdgeRow> convert_edge_row(Py_ssize_t i, PyObject* row) {
  // Both keys are fetched before either is converted, so a row lacking both reports src, and a row
  // lacking dst reports that even when its src is malformed.
  PyRef src_ref = required_item(row, i, src_key, "src", "is missing 'src'");
  if (!src_ref) return std::nullopt;
  PyRef dst_ref = required_item(row, i, dst_key, "dst", "is missing 'dst'");
  if (!dst_ref) return std::nullopt;
  std::string_view src_text;
  std::string_view dst_text;
  // Here the exception from str_view is passed on as it is, without a row number.
  if (!str_view(src_ref.get(), src_text) || !str_view(dst_ref.get(), dst_text)) return std::nullopt;
  auto src = convert::parse_uuid(src_text);
  if (!src) return std::nullopt;
  auto dst = convert::parse_uuid(dst_text);
  if (!dst) return std::nullopt;
  EdgeRow out{*src, *dst, {}};
  if (!convert::row_properties_text(row, {"src", "dst"}, out.properties)) return std::nullopt;
  return out;
}

// A batch merge: bind (name, rows), convert every row on the calling thread, then stage them in
// list order under one hold of the session; the first staging failure stops the loop (the rows
// before it stay staged). Returns the number of rows staged.
template <typename Row, typename ConvertRow, typename StageRow>
PyObject* merge_rows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* full_name,
                     const char* const (&names)[2], ConvertRow&& convert_row, StageRow&& stage_row) {
  // Binding, type checks and row conversion all finish before run_in_session, so Python objects
  // are not needed under the session. Nothing here commits: the rows wait for a later commit.
  Bound<2> b;
  if (!b.bind(full_name, names, args, nargs, kwnames)) return nullptr;
  std::string name;
  if (!arg::string(b.a[0], names[0], name) || !arg::list(b.a[1], names[1])) return nullptr;
  auto rows = convert_rows<Row>(b.a[1], convert_row);
  if (!rows) return nullptr;
  auto r = run_in_session(client_state(self), [&](GraphStore& s) -> SessionResult<uint64_t> {
    // `rows` is captured by reference and outlives the callback, which run_in_session finishes
    // before returning. An empty list skips the loop and yields 0.
    for (Row& row : *rows) {
      // Returning from inside the loop ends the hold of the session. If the third of five rows
      // fails, Python gets the exception and no count, although two rows are staged.
      if (auto ok = stage_row(s, name, row); !ok) return std::unexpected(errors::storage_error(ok.error()));
    }
    return rows->size();
  });
  if (!r) return errors::raise(r.error());
  return PyLong_FromUnsignedLongLong(*r);
}

}  // namespace

namespace client_methods {

PyObject* upsert_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"label", "id", "properties"};
  Bound<3> b;
  if (!b.bind("Client.upsert_node()", kNames, args, nargs, kwnames)) return nullptr;
  std::string label;
  std::string id_text;
  if (!arg::string(b.a[0], "label", label) || !arg::string(b.a[1], "id", id_text) ||
      !arg::dict(b.a[2], "properties")) {
    return nullptr;
  }
  auto id = convert::parse_uuid(id_text);
  if (!id) return nullptr;
  auto properties = convert::properties_from_py(b.a[2]);
  if (!properties) return nullptr;
  // The properties are moved out of the captured variable, so this callback is good for one run
  // only. The single label is passed as a span of one, because put_node takes a list of labels.
  return none_or_raise(run_in_session(client_state(self), [&](GraphStore& s) {
    return mapped(s.put_node(*id, std::span(&label, 1), std::move(*properties), kClientSchemaVersion));
  }));
}

PyObject* upsert_node_with_labels(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"labels", "id", "properties"};
  Bound<3> b;
  if (!b.bind("Client.upsert_node_with_labels()", kNames, args, nargs, kwnames)) return nullptr;
  std::vector<std::string> labels;
  std::string id_text;
  if (!arg::string_sequence(b.a[0], "labels", labels) || !arg::string(b.a[1], "id", id_text) ||
      !arg::dict(b.a[2], "properties")) {
    return nullptr;
  }
  auto id = convert::parse_uuid(id_text);
  if (!id) return nullptr;
  auto properties = convert::properties_from_py(b.a[2]);
  if (!properties) return nullptr;
  // Differs from upsert_node only in passing the whole label list, in the order in which the
  // conversion produced it.
  return none_or_raise(run_in_session(client_state(self), [&](GraphStore& s) {
    return mapped(s.put_node(*id, labels, std::move(*properties), kClientSchemaVersion));
  }));
}

PyObject* tombstone_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"label", "id"};
  Bound<2> b;
  if (!b.bind("Client.tombstone_node()", kNames, args, nargs, kwnames)) return nullptr;
  std::string label;  // checked, not used: a node key carries no label
  std::string id_text;
  if (!arg::string(b.a[0], "label", label) || !arg::string(b.a[1], "id", id_text)) return nullptr;
  auto id = convert::parse_uuid(id_text);
  if (!id) return nullptr;
  // The deletion is staged like a write, so committed reads such as lookup_node go on finding the
  // node until a commit.
  return none_or_raise(run_in_session(client_state(self), [&](GraphStore& s) { return mapped(s.delete_node(*id)); }));
}

PyObject* upsert_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"edge_type", "src", "dst", "properties"};
  Bound<4> b;
  if (!b.bind("Client.upsert_edge()", kNames, args, nargs, kwnames)) return nullptr;
  std::string edge_type;
  std::string src_text;
  std::string dst_text;
  if (!arg::string(b.a[0], "edge_type", edge_type) || !arg::string(b.a[1], "src", src_text) ||
      !arg::string(b.a[2], "dst", dst_text) || !arg::dict(b.a[3], "properties")) {
    return nullptr;
  }
  // The endpoints are parsed one at a time, each with its own early return, so when both are
  // malformed the exception is about src.
  auto src = convert::parse_uuid(src_text);
  if (!src) return nullptr;
  auto dst = convert::parse_uuid(dst_text);
  if (!dst) return nullptr;
  auto properties = convert::properties_from_py(b.a[3]);
  if (!properties) return nullptr;
  return none_or_raise(run_in_session(client_state(self), [&](GraphStore& s) {
    return mapped(s.put_edge(edge_type, *src, *dst, std::move(*properties), kClientSchemaVersion));
  }));
}

PyObject* tombstone_edge(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"edge_type", "src", "dst"};
  Bound<3> b;
  if (!b.bind("Client.tombstone_edge()", kNames, args, nargs, kwnames)) return nullptr;
  std::string edge_type;
  std::string src_text;
  std::string dst_text;
  if (!arg::string(b.a[0], "edge_type", edge_type) || !arg::string(b.a[1], "src", src_text) ||
      !arg::string(b.a[2], "dst", dst_text)) {
    return nullptr;
  }
  auto src = convert::parse_uuid(src_text);
  if (!src) return nullptr;
  auto dst = convert::parse_uuid(dst_text);
  if (!dst) return nullptr;
  // Type, src and dst together pick out the edge, so all three must be those given when it was
  // staged.
  return none_or_raise(run_in_session(client_state(self), [&](GraphStore& s) {
    return mapped(s.delete_edge(edge_type, *src, *dst));
  }));
}

PyObject* commit(PyObject* self, PyObject*) {
  using Committed = std::optional<storage::CommitReceipt>;
  auto r = run_in_session(client_state(self), [](GraphStore& s) -> SessionResult<Committed> {
    auto committed = s.commit();
    // The error is built inside the callback because commit_error also takes the store, which may
    // be used only while the session is held.
    if (!committed) return std::unexpected(errors::commit_error(committed.error(), s));
    return std::move(*committed);
  });
  if (!r) return errors::raise(r.error());
  // A successful commit may come without a receipt, and Python then gets None. Otherwise it gets
  // the receipt's last_lsn as an int, so callers must allow for both.
  if (!*r) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong((*r)->last_lsn);
}

PyObject* flush(PyObject* self, PyObject*) {
  auto r = run_in_session(client_state(self), [](GraphStore& s) -> SessionResult<uint64_t> {
    if (auto flushed = s.flush(); !flushed) return std::unexpected(errors::commit_error(flushed.error(), s));
    // flush has no number to report; the 0 merely fits the result type that none_or_raise accepts,
    // and Python sees None.
    return 0;
  });
  return none_or_raise(r);
}

PyObject* merge_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"label", "rows"};
  return merge_rows<NodeRow>(self, args, nargs, kwnames, "Client.merge_nodes()", kNames, convert_node_row,
                             [](GraphStore& s, const std::string& label, NodeRow& row) {
                               // Takes the properties as text prepared during conversion, whereas
                               // upsert_node hands put_node a property map. That keeps the
                               // encoding work of a large batch out of the session.
                               return s.put_node_text(row.id, std::span(&label, 1), row.properties,
                                                 kClientSchemaVersion);
                             });
}

PyObject* merge_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kNames[] = {"edge_type", "rows"};
  return merge_rows<EdgeRow>(self, args, nargs, kwnames, "Client.merge_edges()", kNames, convert_edge_row,
                             [](GraphStore& s, const std::string& edge_type, EdgeRow& row) {
                               // src and dst have the same type, so the compiler would not notice
                               // if they were swapped; the order is type, src, dst, as in
                               // put_edge.
                               return s.put_edge_text(edge_type, row.src, row.dst, row.properties,
                                                 kClientSchemaVersion);
                             });
}

}  // namespace client_methods
}  // namespace velkor::py

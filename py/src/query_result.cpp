// The QueryResult type. Rows stay in the engine's form until asked for, so a query whose result
// is never read costs no Python objects; to_pandas and to_polars go through to_arrow, so one
// column conversion serves all three, and pyarrow is imported only when a table is asked for.
#include "py/src/query_result.h"

#include <fmt/format.h>

#include <new>

#include "py/src/convert.h"
#include "py/src/cypher_values.h"
#include "py/src/errors.h"
#include "platform/text/debug_text.h"

namespace velkor::py {

namespace {

// Python allocates this object as raw memory, so no C++ constructor or destructor runs by itself:
// make_query_result constructs `output` in place and result_dealloc destroys it. PyObject_HEAD
// must stay first for the casts from PyObject* to hold.
struct QueryResultObject {
  PyObject_HEAD
  query::QueryOutput output;
};

// The cast is unchecked, so `self` must be a QueryResult. The reference is good only while that
// object lives.
const query::QueryOutput& output_of(PyObject* self) { return reinterpret_cast<QueryResultObject*>(self)->output; }

PyObject* result_repr(PyObject* self) {
  const query::QueryOutput& o = output_of(self);
  std::string text = fmt::format("QueryResult(rows={}, columns=[", o.rows.size());
  for (size_t i = 0; i < o.columns.size(); ++i) {
    if (i > 0) text += ", ";
    text += platform::text::quoted_debug_text(o.columns[i]);
  }
  text += "])";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Serves len(), and through it truth testing: a result without rows is false in Python.
Py_ssize_t result_length(PyObject* self) { return static_cast<Py_ssize_t>(output_of(self).rows.size()); }

// Builds a new list on each call, so a caller that changes it does not change the result. to_arrow
// also uses it for the table's column names.
PyObject* result_columns(PyObject* self, void*) {
  const auto& columns = output_of(self).columns;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < columns.size(); ++i) {
    PyRef name = convert::text_to_py(columns[i]);
    if (!name) return nullptr;
    // PyList_SET_ITEM takes over the reference, hence release(). Slots not yet filled are null,
    // which the list's deallocation accepts, so returning early from the loop is fine.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name.release());
  }
  return list.release();
}

// Converts every row anew on each call and caches nothing. One row that fails drops the whole
// partial list.
PyObject* result_rows(PyObject* self, PyObject*) {
  const query::QueryOutput& o = output_of(self);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(o.rows.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < o.rows.size(); ++i) {
    PyRef row = convert::row_to_dict(o.columns, o.rows[i]);
    if (!row) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row.release());
  }
  return list.release();
}

PyObject* result_first(PyObject* self, PyObject*) {
  const query::QueryOutput& o = output_of(self);
  if (o.rows.empty()) Py_RETURN_NONE;
  // Converts the first row alone, however many there are. On failure the empty PyRef releases as
  // null, with the exception set.
  return convert::row_to_dict(o.columns, o.rows.front()).release();
}

// pyarrow.Table.from_arrays([pyarrow.array(column) for each column], columns).
PyRef to_arrow(PyObject* self) {
  const query::QueryOutput& o = output_of(self);
  // Imported before any value is converted, so a missing pyarrow fails at once.
  PyRef pa = errors::import_pyarrow();
  if (!pa) return {};
  PyRef arrays = PyRef::steal(PyList_New(0));
  if (!arrays) return {};
  // Turns the rows into columns: 3 rows of 2 columns become two lists of 3 values. Each list is
  // dropped after its iteration, so only one column at a time is held as Python values. pyarrow
  // infers each column's type from its list.
  for (const std::string& column : o.columns) {
    PyRef values = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(o.rows.size())));
    if (!values) return {};
    for (size_t i = 0; i < o.rows.size(); ++i) {
      const query::RuntimeValue* v = o.rows[i].get(column);
      // A row that lacks the column gives None, a null in Arrow, so the columns keep equal
      // lengths, as from_arrays requires. borrow adds the reference that PyList_SET_ITEM then
      // takes over.
      PyRef item = v != nullptr ? convert::runtime_to_py(*v) : PyRef::borrow(Py_None);
      if (!item) return {};
      PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    PyRef array = PyRef::steal(PyObject_CallMethod(pa.get(), "array", "(O)", values.get()));
    // Unlike PyList_SET_ITEM, PyList_Append adds its own reference, so `array` keeps and releases
    // its own.
    if (!array || PyList_Append(arrays.get(), array.get()) < 0) return {};
  }
  // The names match the arrays by position, since both follow the order of `o.columns`.
  PyRef names = PyRef::steal(result_columns(self, nullptr));
  if (!names) return {};
  PyRef table_class = PyRef::steal(PyObject_GetAttrString(pa.get(), "Table"));
  if (!table_class) return {};
  return PyRef::steal(PyObject_CallMethod(table_class.get(), "from_arrays", "(OO)", arrays.get(), names.get()));
}

PyObject* result_to_arrow(PyObject* self, PyObject*) { return to_arrow(self).release(); }

PyObject* result_to_pandas(PyObject* self, PyObject*) {
  PyRef table = to_arrow(self);
  if (!table) return nullptr;
  // What this call raises reaches the caller unchanged.
  return PyObject_CallMethod(table.get(), "to_pandas", nullptr);
}

PyObject* result_to_polars(PyObject* self, PyObject*) {
  // Tried before to_arrow, so a missing polars is reported without converting any rows.
  PyRef pl = PyRef::steal(PyImport_ImportModule("polars"));
  if (!pl) {
    const std::string original = errors::describe_pending_exception();
    PyErr_SetString(PyExc_ImportError,
                    fmt::format("polars is required for QueryResult.to_polars(). Install it with `pip install "
                                "'velkor[polars]'`. Original error: {}",
                                original)
                        .c_str());
    return nullptr;
  }
  PyRef table = to_arrow(self);
  if (!table) return nullptr;
  return PyObject_CallMethod(pl.get(), "from_arrow", "(O)", table.get());
}

// A C++ exception must not cross into the interpreter.
template <PyCFunction f>
PyObject* guarded(PyObject* self, PyObject* arg) {
  try {
    return f(self, arg);
  } catch (...) {
    // native_exception rethrows the exception in flight, so it has to be called inside this
    // handler. raise returns the null that tells Python the method failed.
    return errors::raise(errors::native_exception());
  }
}

// Without this slot the type would inherit object's constructor, and Python code could make an
// instance whose `output` was never constructed.
PyObject* result_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for QueryResult");
  return nullptr;
}

void result_dealloc(PyObject* self) {
  // The type is read first because `self` is gone after tp_free. Each instance of a heap type owns
  // a reference to its type, released last.
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<QueryResultObject*>(self)->output.~QueryOutput();
  type->tp_free(self);
  Py_DECREF(type);
}

// CPython parses the "name($self)\n--\n\n" start of each docstring into the method's signature, so
// that form must be kept.
PyMethodDef kMethods[] = {
    {"rows", guarded<result_rows>, METH_NOARGS,
     "rows($self)\n--\n\nEvery row as a dict keyed by the column names, in result order."},
    {"first", guarded<result_first>, METH_NOARGS, "first($self)\n--\n\nThe first row as a dict, or None when there are no rows."},
    {"to_arrow", guarded<result_to_arrow>, METH_NOARGS,
     "to_arrow($self)\n--\n\nThe result as a `pyarrow.Table`, one column per result column."},
    {"to_pandas", guarded<result_to_pandas>, METH_NOARGS,
     "to_pandas($self)\n--\n\nThe result as a `pandas.DataFrame` (through `to_arrow`)."},
    {"to_polars", guarded<result_to_polars>, METH_NOARGS,
     "to_polars($self)\n--\n\nThe result as a `polars.DataFrame` (through `to_arrow`)."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so assigning to `columns` raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"columns", result_columns, nullptr, "The column names of the result, in order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(result_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_mp_length, reinterpret_cast<void*>(result_length)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_doc, const_cast<char*>(
                    "The result of a Cypher query: wraps the result rows and exposes them to Python as a list of\n"
                    "dicts (`rows`, `first`) and as Arrow, pandas and polars data.")},
    {0, nullptr},
};

// Without the base-type flag, Python code cannot subclass QueryResult.
PyType_Spec kSpec = {"velkor.QueryResult", sizeof(QueryResultObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

// The reference returned is borrowed from the static. If building the type fails, the result is
// null with the exception set, and the next call tries again.
PyTypeObject* query_result_type() {
  static PyObject* type = nullptr;  // kept for the life of the process
  if (type == nullptr) type = PyType_FromSpec(&kSpec);
  return reinterpret_cast<PyTypeObject*>(type);
}

PyRef make_query_result(query::QueryOutput output) {
  PyTypeObject* type = query_result_type();
  if (type == nullptr) return {};
  // Allocates directly, since the type's own constructor slot refuses every call.
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return {};
  // Must come before anything can release `self`, because result_dealloc destroys `output`
  // unconditionally.
  new (&reinterpret_cast<QueryResultObject*>(self)->output) query::QueryOutput(std::move(output));
  return PyRef::steal(self);
}

}  // namespace velkor::py

// Query parameters from Python and result values to Python. Each Python value is tried against
// the accepted kinds in a fixed order, so a value that fits several (a bool is an int, a pandas
// Timestamp is a datetime) always converts the same way; result values become native Python
// objects, so a caller never sees an engine type.
#include "py/src/cypher_values.h"

#include <datetime.h>
#include <fmt/format.h>

#include <cstring>

#include "py/src/args.h"
#include "py/src/convert.h"
#include "py/src/errors.h"

namespace velkor::py::convert {

using query::RuntimeValue;
using query::ValueMap;

namespace {

// PyDateTimeAPI is a static pointer that datetime.h declares separately in each source file, so
// the import done by convert.cpp does not fill this one. When the import fails, the result is
// false and Python's import error stays set for the caller.
bool datetime_api() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, so a leap day falls at the end of its year and the month formula
  // needs no leap test. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 is 0.
  y -= m <= 2 ? 1 : 0;
  // C++ division truncates toward zero; subtracting 399 first makes it a floor for negative years,
  // which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The macros read the object's fields without a type check, so `o` must be a date or a datetime.
// For years 1 to 9999 the result runs from -719162 to 2932896, which is why the caller can narrow
// it to int32.
int64_t date_days(PyObject* o) {
  return days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
}

// Reads a C field of the type, so it runs no Python code and leaves no exception to clear.
bool is_numpy_bool(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  const char* name = t->tp_name;  // "numpy.bool_" for a static type with a module
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// An empty result means only "not an int64": errors are cleared here, so py_to_runtime can go on
// to the float step. The int 2**63 does not fit and becomes the float 9223372036854775808.0 there.
std::optional<int64_t> as_i64(PyObject* o) {
  // Declared outside the branch because `o` is pointed at the object it owns, which must live
  // until the number has been read.
  PyRef index;
  if (!PyLong_Check(o)) {
    if (!PyIndex_Check(o)) return std::nullopt;
    index = PyRef::steal(PyNumber_Index(o));
    if (!index) {
      PyErr_Clear();
      return std::nullopt;
    }
    o = index.get();
  }
  const long long v = PyLong_AsLongLong(o);
  // -1 is both a valid number and the error marker, so only a pending exception tells them apart.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

// A datetime.datetime as its instant in microseconds since the epoch (UTC): an aware one is
// converted from its offset, a naive one is taken as UTC (so its time of day is kept). None with
// the error set when its utcoffset() fails.
std::optional<RuntimeValue> datetime_instant(PyObject* o) {
  PyRef offset = PyRef::steal(PyObject_CallMethod(o, "utcoffset", nullptr));
  if (!offset) return std::nullopt;
  int64_t offset_micros = 0;
  if (offset.get() != Py_None) {
    // A datetime subclass can override utcoffset() and return any object, while the delta macros
    // below read the fields unchecked.
    if (!PyDelta_Check(offset.get())) {
      PyErr_SetString(PyExc_TypeError, "utcoffset() of a datetime parameter must return a timedelta or None");
      return std::nullopt;
    }
    // A timedelta keeps negative values as negative days plus positive seconds, so all three
    // fields must be summed: -05:00 is -1 day and 68400 seconds, giving -18000 seconds.
    offset_micros = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
                     PyDateTime_DELTA_GET_SECONDS(offset.get())) * 1000000 +
                    PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
  }
  const int64_t local_seconds = date_days(o) * 86400 + PyDateTime_DATE_GET_HOUR(o) * 3600 +
                                PyDateTime_DATE_GET_MINUTE(o) * 60 + PyDateTime_DATE_GET_SECOND(o);
  // The offset is local time minus UTC, hence the subtraction: 1970-01-01T02:00+02:00 has 7200
  // local seconds and a 7200-second offset, giving instant 0.
  return RuntimeValue(core::DateTime{local_seconds * 1000000 + PyDateTime_DATE_GET_MICROSECOND(o) - offset_micros});
}

std::optional<RuntimeValue> list_to_runtime(PyObject* list) {
  // Nested lists and dicts come back here through py_to_runtime, so a list that contains itself
  // ends at the recursion limit.
  RecursionGuard guard(" while converting a Cypher parameter");
  if (!guard.ok()) return std::nullopt;
  query::ValueList out;
  // The length is read again at every step: a list that shrinks while its elements convert
  // ends early instead of being read past its end.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // Converting an item can run Python code that removes it from the list, so a reference is held
    // until the conversion is done.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    auto v = py_to_runtime(item.get());
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return RuntimeValue(std::move(out));
}

// Walks a snapshot of the dict's items, so conversions that change the dict never leave the walk
// on a stale entry.
std::optional<ValueMap> map_to_runtime(PyObject* dict) {
  RecursionGuard guard(" while converting a Cypher parameter");
  if (!guard.ok()) return std::nullopt;
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return std::nullopt;
  ValueMap out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    // The pair is borrowed: the snapshot list keeps it, and with it the key and value, alive
    // during the conversion.
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    std::string name;
    if (!str_value(PyTuple_GET_ITEM(pair, 0), name)) return std::nullopt;
    auto v = py_to_runtime(PyTuple_GET_ITEM(pair, 1));
    if (!v) return std::nullopt;
    // If two keys yield the same text, the later one wins.
    out.insert_or_assign(std::move(name), std::move(*v));
  }
  return out;
}

}  // namespace

std::optional<query::Params> params_to_runtime(PyObject* dict) { return map_to_runtime(dict); }

// An empty result means failure with a Python exception set. A number or text step that merely
// does not fit clears its error and lets the next kind try, so the order of the steps decides the
// result.
std::optional<RuntimeValue> py_to_runtime(PyObject* o) {
  if (o == Py_None) return RuntimeValue();
  if (PyBool_Check(o)) return RuntimeValue(o == Py_True);
  if (is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth >= 0) return RuntimeValue(truth == 1);
    PyErr_Clear();
  }
  if (auto i = as_i64(o)) return RuntimeValue(*i);
  // A str subclass may define __float__; skipping this step keeps it text. Other objects with a
  // float conversion, such as Decimal("1.5"), become floats here.
  if (!PyUnicode_Check(o)) {
    const double d = PyFloat_AsDouble(o);
    if (d != -1.0 || !PyErr_Occurred()) return RuntimeValue(d);
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text != nullptr) return RuntimeValue(std::string(text, static_cast<size_t>(size)));
    PyErr_Clear();
  }
  if (PyBytes_Check(o)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    return RuntimeValue(query::Bytes(data, data + PyBytes_GET_SIZE(o)));
  }
  // The date and datetime checks go through PyDateTimeAPI, so it must be loaded before them.
  if (!datetime_api()) return std::nullopt;
  // Must come before the date check: a datetime is also a date and would lose its time of day
  // there.
  if (PyDateTime_Check(o)) return datetime_instant(o);
  if (PyDate_Check(o)) return RuntimeValue(core::Date{static_cast<int32_t>(date_days(o))});
  if (PyList_Check(o)) return list_to_runtime(o);
  if (PyDict_Check(o)) {
    auto m = map_to_runtime(o);
    if (!m) return std::nullopt;
    return RuntimeValue(std::move(*m));
  }
  const std::string type = errors::type_name(o);
  // A failed name lookup keeps its own exception instead of being replaced by the ValueError.
  if (PyErr_Occurred()) return std::nullopt;
  // Ids and other UUIDs are given as their text, sequences as lists; the note says so.
  const std::string_view note = type == "UUID"      ? "Pass a UUID as its text: str(value)."
                                : PyTuple_Check(o) ? errors::kTupleParameterNote
                                                   : "";
  errors::raise(ExcClass::Value, fmt::format("unsupported Python value for Cypher parameter: {}", type), note);
  return std::nullopt;
}

namespace {

PyRef value_map_to_py(const ValueMap& map) {
  RecursionGuard guard(" while converting a query value");
  if (!guard.ok()) return {};
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, value] : map) {
    PyRef key = text_to_py(name);
    if (!key) return {};
    PyRef item = runtime_to_py(value);
    if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
  }
  return dict;
}

PyRef values_to_py(const query::ValueList& items) {
  RecursionGuard guard(" while converting a query value");
  if (!guard.ok()) return {};
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef item = runtime_to_py(items[i]);
    if (!item) return {};
    // PyList_SET_ITEM takes over the reference, hence release(). An early return above drops a
    // list with unfilled slots, which Python allows on deallocation.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// Sets dict[key] = value, taking over `value`; false when either is missing or the insert fails.
bool put(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef node_to_py(const query::NodeValue& n) {
  // A partly read node raises instead of being returned as a dict that silently lacks data.
  if (!n.whole()) {
    errors::raise(ExcClass::Internal, "internal error: a node that was read in part reached a result");
    return {};
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef labels = PyRef::steal(PyList_New(0));
  if (!labels) return {};
  for (const std::string& l : n.labels) {
    PyRef name = text_to_py(l);
    if (!name || PyList_Append(labels.get(), name.get()) < 0) return {};
  }
  // "label" repeats the first entry of "labels" in the container's order, and is an empty string
  // for a node without labels.
  const std::string_view first = n.labels.empty() ? std::string_view() : std::string_view(*n.labels.begin());
  // The chain stops at the first failure, so no later conversion runs with an exception already
  // set.
  if (!put(dict.get(), "_kind", text_to_py("node")) || !put(dict.get(), "id", node_id_to_py(n.id)) ||
      !put(dict.get(), "label", text_to_py(first)) || !put(dict.get(), "labels", std::move(labels)) ||
      !put(dict.get(), "properties", value_map_to_py(n.properties)))
    return {};
  return dict;
}

PyRef rel_to_py(const query::RelValue& r) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  if (!put(dict.get(), "_kind", text_to_py("rel")) || !put(dict.get(), "edge_type", text_to_py(r.edge_type)) ||
      !put(dict.get(), "src", node_id_to_py(r.src)) || !put(dict.get(), "dst", node_id_to_py(r.dst)) ||
      !put(dict.get(), "properties", value_map_to_py(r.properties)))
    return {};
  return dict;
}

}  // namespace

// The kind selects which alternative is held, so the get_if results are dereferenced without a
// null check. Lists, maps, paths and the properties of nodes and relationships recurse through the
// helpers above; an empty PyRef means an exception is set.
PyRef runtime_to_py(const RuntimeValue& v) {
  using K = RuntimeValue::Kind;
  switch (v.kind()) {
    case K::Null:
      return PyRef::borrow(Py_None);
    case K::Bool:
      return PyRef::borrow(*v.get_if<bool>() ? Py_True : Py_False);
    case K::Integer:
      return PyRef::steal(PyLong_FromLongLong(*v.get_if<int64_t>()));
    case K::Float:
      return PyRef::steal(PyFloat_FromDouble(*v.get_if<double>()));
    case K::String:
      return text_to_py(*v.get_if<std::string>());
    case K::List:
      return values_to_py(*v.get_if<query::ValueList>());
    case K::Map:
      return value_map_to_py(*v.get_if<ValueMap>());
    case K::Node:
      return node_to_py(*v.as_node());
    case K::Rel:
      return rel_to_py(*v.as_rel());
    case K::Date:
      return date_to_py(v.get_if<core::Date>()->days);
    case K::DateTime:
      return datetime_to_py(v.get_if<core::DateTime>()->micros);
    case K::Bytes: {
      const query::Bytes& b = *v.get_if<query::Bytes>();
      return PyRef::steal(
          PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
    }
    case K::Vector: {
      const query::FloatVector& f = *v.get_if<query::FloatVector>();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(f.size())));
      if (!list) return {};
      for (size_t i = 0; i < f.size(); ++i) {
        // Widening to double is exact, so a stored 0.1f shows in Python as 0.10000000149011612.
        PyObject* x = PyFloat_FromDouble(static_cast<double>(f[i]));
        if (x == nullptr) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), x);
      }
      return list;
    }
    case K::Path:
      return values_to_py(v.get_if<query::Path>()->elements);
  }
  errors::raise(ExcClass::Internal, "query value of an unknown kind");
  return {};
}

// The dict follows the order of `columns`, and a repeated column name leaves one entry. A column
// the row does not hold becomes None instead of an error, so every row has the same keys.
PyRef row_to_dict(std::span<const std::string> columns, const query::Row& row) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const std::string& column : columns) {
    const RuntimeValue* v = row.get(column);
    PyRef key = text_to_py(column);
    PyRef item = v != nullptr ? runtime_to_py(*v) : PyRef::borrow(Py_None);
    if (!key || !item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
  }
  return dict;
}

}  // namespace velkor::py::convert

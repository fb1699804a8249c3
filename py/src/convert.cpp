// Python values to engine values and back. Conversions from Python run before the session lock is
// taken, so a slow or misbehaving __index__ or __float__ never holds up other callers, and an
// exception raised by an object's own method only makes that conversion step fail. Conversions to
// Python count nesting against the interpreter's recursion limit, so a deeply nested stored value
// raises instead of exhausting the C stack.
#include "py/src/convert.h"

#include <datetime.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/json/writer.h"
#include "platform/text/float_text.h"
#include "platform/text/uuid.h"
#include "py/src/args.h"
#include "py/src/errors.h"

namespace velkor::py::convert {

using core::PropertyMap;
using core::PropertyValue;

// ---------------------------------------------------------------------------------------------
// UUID text

std::optional<core::NodeId> parse_uuid(std::string_view text) {
  auto bytes = platform::text::parse_uuid_strict(text);
  if (!bytes) {
    errors::raise(ExcClass::Value, fmt::format("invalid UUID '{}': {}", text, bytes.error()), errors::kInvalidUuidNote);
    return std::nullopt;
  }
  return core::NodeId(*bytes);
}

// ---------------------------------------------------------------------------------------------
// Python to PropertyValue

namespace {

// numpy's boolean scalar type: __module__ "numpy", __name__ "bool_" or "bool".
bool is_numpy_bool(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module || !PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    PyErr_Clear();
    return false;
  }
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

std::optional<std::vector<float>> float_vector(PyObject* o) {
  PyRef iter = PyRef::steal(PyObject_GetIter(o));
  if (!iter) return std::nullopt;
  std::vector<float> out;
  const Py_ssize_t hint = PyObject_LengthHint(o, 0);
  if (hint > 0) out.reserve(static_cast<size_t>(hint));
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    const double d = PyFloat_AsDouble(item.get());
    if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
    out.push_back(static_cast<float>(d));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

}  // namespace

namespace {

bool datetime_api();

// The kinds of value Cypher stores and the staging methods do not, whose refusal points there.
bool cypher_stores(PyObject* o) {
  if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o)) return true;
  if (datetime_api()) return PyDate_Check(o);  // datetime.datetime is a date too
  PyErr_Clear();
  return false;
}

std::optional<PropertyValue> refuse(PyObject* o) {
  const std::string name = errors::type_name(o);
  if (name.empty() && PyErr_Occurred()) return std::nullopt;
  const std::string_view note = cypher_stores(o) ? errors::kStagedValueNote : "";
  errors::raise(ExcClass::Value, fmt::format("unsupported Python value: {}", name), note);
  return std::nullopt;
}

// The text step: a str with a UTF-8 form, or the refusal (a str never becomes a vector).
std::optional<PropertyValue> text_value(PyObject* o) {
  Py_ssize_t size = 0;
  if (const char* text = PyUnicode_AsUTF8AndSize(o, &size)) return PropertyValue(std::string(text, static_cast<size_t>(size)));
  PyErr_Clear();
  return refuse(o);
}

std::optional<PropertyValue> bytes_value(PyObject* o) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return std::nullopt;
  return PropertyValue(std::vector<uint8_t>(data, data + size));
}

std::optional<PropertyValue> vector_value(PyObject* o) {
  if (auto vec = float_vector(o)) return PropertyValue(std::move(*vec));
  PyErr_Clear();
  return refuse(o);
}

}  // namespace

std::optional<PropertyValue> py_to_property(PyObject* o) {
  if (o == Py_None) return PropertyValue();
  if (Py_IS_TYPE(o, &PyBool_Type)) return PropertyValue(o == Py_True);
  // Exact built-in types whose answer to every test is known skip the tests that would only fail
  // (each failure formats an exception), with the same result.
  if (PyUnicode_CheckExact(o)) return text_value(o);
  if (PyFloat_CheckExact(o)) return PropertyValue(PyFloat_AS_DOUBLE(o));
  if (PyBytes_CheckExact(o)) return bytes_value(o);
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return vector_value(o);
  if (!PyLong_CheckExact(o) && is_numpy_bool(o)) {
    const int truth = PyObject_IsTrue(o);
    if (truth >= 0) return PropertyValue(truth == 1);
    PyErr_Clear();
  }
  {
    PyRef index = PyLong_Check(o) ? PyRef::borrow(o) : PyRef::steal(PyNumber_Index(o));
    if (index) {
      const long long v = PyLong_AsLongLong(index.get());
      if (!(v == -1 && PyErr_Occurred())) return PropertyValue(static_cast<int64_t>(v));
    }
    PyErr_Clear();
  }
  {
    const double d = PyFloat_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) return PropertyValue(d);
    PyErr_Clear();
  }
  if (PyUnicode_Check(o)) return text_value(o);
  if (PyBytes_Check(o)) return bytes_value(o);
  if (PySequence_Check(o)) return vector_value(o);
  return refuse(o);
}

namespace {

// Walks `dict` in its own order, leaving out the keys in `reserved`, and hands each (name, value)
// to `take`, which returns false with an exception set to stop. A dict that changes size or keys
// during the walk raises the internal-failure exception.
template <typename Take>
bool walk_row(PyObject* dict, std::initializer_list<std::string_view> reserved, Take&& take) {
  const Py_ssize_t start_size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  Py_ssize_t seen = 0;
  while (true) {
    if (PyDict_Size(dict) != start_size) {
      errors::raise(ExcClass::Internal, "dictionary changed size during iteration");
      return false;
    }
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    if (!PyDict_Next(dict, &pos, &k, &v)) break;
    if (++seen > start_size) {
      errors::raise(ExcClass::Internal, "dictionary keys changed during iteration");
      return false;
    }
    // The value's own conversion code may change the dict: hold the pair meanwhile.
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    std::string name;
    if (!str_value(key.get(), name)) return false;
    bool skip = false;
    for (std::string_view r : reserved) skip = skip || name == r;
    if (skip) continue;
    if (!take(std::move(name), value.get())) return false;
  }
  return true;
}

}  // namespace

bool row_properties(PyObject* dict, std::initializer_list<std::string_view> reserved, PropertyMap& out) {
  return walk_row(dict, reserved, [&](std::string name, PyObject* value) {
    auto converted = py_to_property(value);
    if (!converted) return false;
    out.insert(std::move(name), std::move(*converted));
    return true;
  });
}

namespace {

// Appends the tagged text of `o` when it is a value of an exact built-in type whose text is known
// without building a PropertyValue (None, bool, an int that fits i64, float, str with a UTF-8
// form): the same text property_json::write_value gives for what py_to_property makes of it.
// False otherwise, with nothing written and no exception set.
bool append_plain_value(PyObject* o, std::string& out) {
  if (o == Py_None) {
    out += "null";
  } else if (Py_IS_TYPE(o, &PyBool_Type)) {
    out += o == Py_True ? "true" : "false";
  } else if (PyUnicode_CheckExact(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    platform::json::append_string(out, std::string_view(text, static_cast<size_t>(size)));
  } else if (PyFloat_CheckExact(o)) {
    out += platform::text::float_json_text(PyFloat_AS_DOUBLE(o));
  } else if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, end);
  } else {
    return false;
  }
  return true;
}

// One property of a row: its name and where its value's text lies in the row's value buffer.
struct TextEntry {
  std::string name;
  size_t begin = 0;
  size_t end = 0;
  std::optional<std::string> unstorable;
};

}  // namespace

bool row_properties_text(PyObject* dict, std::initializer_list<std::string_view> reserved,
                         storage::PropertiesText& out) {
  std::vector<TextEntry> entries;
  entries.reserve(static_cast<size_t>(std::max<Py_ssize_t>(PyDict_Size(dict), 0)));
  std::string values;
  values.reserve(256);  // most rows' values fit: one allocation instead of a few regrowths
  const bool walked = walk_row(dict, reserved, [&](std::string name, PyObject* value) {
    TextEntry entry{std::move(name), values.size(), 0, std::nullopt};
    if (!append_plain_value(value, values)) {
      auto converted = py_to_property(value);
      if (!converted) return false;
      storage::append_property_text(*converted, values);
      entry.unstorable = storage::unstorable_property(entry.name, *converted);
    }
    entry.end = values.size();
    entries.push_back(std::move(entry));
    return true;
  });
  if (!walked) return false;
  // A PropertyMap keeps the last value of a repeated name and iterates in byte order of names.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TextEntry& a, const TextEntry& b) { return a.name < b.name; });
  size_t size = values.size() + 2;
  for (const TextEntry& e : entries) size += e.name.size() + 4;  // quotes, colon, comma
  out.text.clear();
  out.text.reserve(size);
  out.text += '{';
  out.unstorable.reset();
  bool first = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].name == entries[i].name) continue;
    const TextEntry& e = entries[i];
    if (!first) out.text += ',';
    first = false;
    platform::json::append_string(out.text, e.name);
    out.text += ':';
    out.text.append(values, e.begin, e.end - e.begin);
    if (e.unstorable && !out.unstorable) out.unstorable = e.unstorable;
  }
  out.text += '}';
  return true;
}

std::optional<PropertyMap> properties_from_py(PyObject* dict) {
  PropertyMap map;
  if (!row_properties(dict, {}, map)) return std::nullopt;
  return map;
}

// ---------------------------------------------------------------------------------------------
// PropertyValue to Python

PyRef text_to_py(std::string_view s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

namespace {

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// Proleptic Gregorian date of a day number counted from 1970-01-01 (valid for any |days| well
// below 2^62).
CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool datetime_api() {
  if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

}  // namespace

PyRef date_to_py(int32_t days) {
  const CivilDate c = civil_from_days(days);
  if (c.year < 1 || c.year > 9999) {
    errors::raise(ExcClass::Overflow,
                  fmt::format("stored Date {} (days since 1970-01-01) lies outside the years 1 to 9999 of datetime.date",
                              days));
    return {};
  }
  if (!datetime_api()) return {};
  return PyRef::steal(PyDate_FromDate(static_cast<int>(c.year), c.month, c.day));
}

PyRef datetime_to_py(int64_t micros) {
  // Floor divisions, so the remainders are never negative (-1 us is 23:59:59.999999 the day before).
  int64_t seconds = micros / 1000000;
  int64_t us = micros % 1000000;
  if (us < 0) {
    us += 1000000;
    --seconds;
  }
  int64_t days = seconds / 86400;
  int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  const CivilDate c = civil_from_days(days);
  if (c.year < 1 || c.year > 9999) {
    errors::raise(ExcClass::Overflow,
                  fmt::format("stored DateTime {} (microseconds since 1970-01-01 UTC) lies outside the years 1 to "
                              "9999 of datetime.datetime",
                              micros));
    return {};
  }
  if (!datetime_api()) return {};
  return PyRef::steal(PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(c.year), c.month, c.day, static_cast<int>(second_of_day / 3600),
      static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60), static_cast<int>(us),
      PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType));
}

namespace {

PyRef list_to_py(const std::vector<PropertyValue>& items) {
  RecursionGuard guard(" while converting a stored list");
  if (!guard.ok()) return {};
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return {};
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef item = property_to_py(items[i]);
    if (!item) return {};
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace

PyRef properties_to_py(const PropertyMap& map) {
  RecursionGuard guard(" while converting a stored map");
  if (!guard.ok()) return {};
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, value] : map) {
    PyRef key = text_to_py(name);
    if (!key) return {};
    PyRef item = property_to_py(value);
    if (!item || PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return {};
  }
  return dict;
}

namespace {

struct ToPy {
  PyRef operator()(std::monostate) const { return PyRef::borrow(Py_None); }
  PyRef operator()(bool b) const { return PyRef::borrow(b ? Py_True : Py_False); }
  PyRef operator()(int64_t i) const { return PyRef::steal(PyLong_FromLongLong(i)); }
  PyRef operator()(double d) const { return PyRef::steal(PyFloat_FromDouble(d)); }
  PyRef operator()(const std::string& s) const { return text_to_py(s); }
  PyRef operator()(const std::vector<uint8_t>& b) const {
    return PyRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
  }
  PyRef operator()(const std::vector<float>& v) const {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return {};
    for (size_t i = 0; i < v.size(); ++i) {
      PyObject* f = PyFloat_FromDouble(static_cast<double>(v[i]));
      if (f == nullptr) return {};
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
    }
    return list;
  }
  PyRef operator()(core::Date d) const { return date_to_py(d.days); }
  PyRef operator()(core::DateTime t) const { return datetime_to_py(t.micros); }
  PyRef operator()(const std::vector<PropertyValue>& l) const { return list_to_py(l); }
  PyRef operator()(const PropertyMap& m) const { return properties_to_py(m); }
};

}  // namespace

PyRef property_to_py(const PropertyValue& v) { return std::visit(ToPy{}, v.variant()); }

PyRef node_id_to_py(const core::NodeId& id) { return text_to_py(id.to_string()); }

}  // namespace velkor::py::convert

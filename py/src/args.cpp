// Argument binding over the vectorcall protocol, written by hand instead of with
// PyArg_ParseTupleAndKeywords, because the binding's error texts and their order are part of its
// interface and the CPython helper words and orders them its own way.
#include "py/src/args.h"

#include <fmt/format.h>

#include "py/src/errors.h"

namespace velkor::py {

namespace {

// Leaves a TypeError pending; callers here ignore the null result and return false themselves.
PyObject* type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// The plain error is raised first, because the wrapping step works on the pending exception. The
// constant false lets a converter end with `return mismatch(...)`.
bool mismatch(PyObject* o, const char* param, std::string_view expected) {
  type_error(errors::kind_mismatch_text(o, expected));
  errors::wrap_argument_error(param);
  return false;
}

}  // namespace

bool bind_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
               std::span<PyObject*> out) {
  // The raw count may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag in its top bit, which this
  // macro strips.
  const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  const size_t count = spec.names.size();
  // Null means "not given" to the duplicate and missing checks below, so stale slots would break
  // both.
  for (auto& slot : out) slot = nullptr;
  if (nargs > count) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (spec.required == count) {
      type_error(fmt::format("{} takes {} positional arguments but {} {} given", spec.full_name, count, nargs, verb));
    } else {
      type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", spec.full_name,
                             spec.required, count, nargs, verb));
    }
    return false;
  }
  // The slots hold borrowed references, so they are good only while the caller's arguments live.
  for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* name = PyUnicode_AsUTF8(key);
    if (name == nullptr) return false;
    size_t index = count;
    for (size_t i = 0; i < count; ++i) {
      if (std::string_view(spec.names[i]) == name) {
        index = i;
        break;
      }
    }
    if (index == count) {
      type_error(fmt::format("{} got an unexpected keyword argument '{}'", spec.full_name, name));
      return false;
    }
    // Catches a parameter already filled by position as well as by keyword: with names a and b,
    // the call (1, a=2) finds slot 0 taken.
    if (out[index] != nullptr) {
      type_error(fmt::format("{} got multiple values for argument '{}'", spec.full_name, name));
      return false;
    }
    // Keyword values follow the positional ones in the same array: with 2 positional arguments,
    // keyword 0 is at args[2].
    out[index] = args[nargs + static_cast<size_t>(k)];
  }
  // Every missing name is gathered so that one error lists them all. Optional parameters are not
  // looked at; their slots stay null for the caller to handle.
  std::vector<const char*> missing;
  for (size_t i = 0; i < spec.required; ++i) {
    if (out[i] == nullptr) missing.push_back(spec.names[i]);
  }
  if (!missing.empty()) {
    type_error(fmt::format("{} missing {} required positional {}: {}", spec.full_name, missing.size(),
                           missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)));
    return false;
  }
  return true;
}

bool str_view(PyObject* o, std::string_view& out) {
  if (!PyUnicode_Check(o)) {
    type_error(errors::kind_mismatch_text(o, "str"));
    return false;
  }
  // The explicit size keeps text after an embedded NUL character, which a plain C string would cut
  // off.
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(o, &size);
  if (text == nullptr) return false;
  out = std::string_view(text, static_cast<size_t>(size));
  return true;
}

// `out` is written only once the text has been read, so a failure leaves it as it was.
bool str_value(PyObject* o, std::string& out) {
  std::string_view text;
  if (!str_view(o, text)) return false;
  out.assign(text);
  return true;
}

namespace arg {

bool string(PyObject* o, const char* param, std::string& out) {
  // With the type settled here, `str_value` can fail only in getting the UTF-8 text, and that
  // error goes out without the parameter's name.
  if (!PyUnicode_Check(o)) return mismatch(o, param, "str");
  return str_value(o, out);
}

bool dict(PyObject* o, const char* param) { return PyDict_Check(o) ? true : mismatch(o, param, "dict"); }

bool list(PyObject* o, const char* param) { return PyList_Check(o) ? true : mismatch(o, param, "list"); }

// None passes without a dict check, so a caller must tell the two apart before using the object as
// a dict.
bool optional_dict(PyObject* o, const char* param) { return o == Py_None || dict(o, param); }

bool string_sequence(PyObject* o, const char* param, std::vector<std::string>& out) {
  // A str is itself a sequence, so without this test "ab" would be taken as the list "a", "b".
  if (PyUnicode_Check(o)) {
    type_error("'str' object cannot be extracted into a list of str");
    errors::wrap_argument_error(param);
    return false;
  }
  if (!PySequence_Check(o)) return mismatch(o, param, "sequence");
  const Py_ssize_t size = PySequence_Size(o);
  // An object can pass the sequence check and still have no usable length, for example a class
  // with `__getitem__` but no `__len__`.
  if (size < 0) {
    errors::wrap_argument_error(param);
    return false;
  }
  out.clear();
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Each item is a new reference, held only for this turn of the loop. The length was read once,
    // so a sequence that shrinks meanwhile fails here with a null item. On failure `out` keeps the
    // items converted so far.
    PyRef item = PyRef::steal(PySequence_GetItem(o, i));
    std::string text;
    if (!item || !str_value(item.get(), text)) {
      errors::wrap_argument_error(param);
      return false;
    }
    out.push_back(std::move(text));
  }
  return true;
}

bool u64(PyObject* o, const char* param, uint64_t& out) {
  // Accepts ints and objects with `__index__`, so True becomes 1, while a float such as 1.0 is
  // refused.
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) {
    errors::wrap_argument_error(param);
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error value equals 2^64 - 1, which is also a valid argument, so only a pending exception
  // tells them apart. Python's -1 and 2^64 both raise OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    errors::wrap_argument_error(param);
    return false;
  }
  out = v;
  return true;
}

bool boolean(PyObject* o, const char* param, bool& out) {
  // Only True and False pass; 1, 0 and None are refused rather than tested for truth. Python's
  // bool has just these two objects, so comparing with Py_True is enough.
  if (!PyBool_Check(o)) return mismatch(o, param, "bool");
  out = o == Py_True;
  return true;
}

}  // namespace arg
}  // namespace velkor::py

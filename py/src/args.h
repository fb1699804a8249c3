// The method-call frame's first steps: binding Python arguments to a method's parameters, and
// converting each bound argument to its parameter kind, with the binding's exact error texts.
//
// Every parameter is positional-or-keyword; the required ones lead. Methods receive the
// vectorcall form (positional array, count, tuple of keyword names).
#pragma once

#include "py/src/py_ref.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::py {

// A method's parameters: `full_name` is how binding errors name it ("Client.upsert_node()").
struct ArgSpec {
  const char* full_name;
  std::span<const char* const> names;
  size_t required;
};

// Fills `out` (one slot per parameter, null when not given) from the call's arguments. On a
// binding error returns false with the TypeError set; checks run in this order: too many
// positional arguments, then each keyword as given (unknown, or already filled), then missing
// required parameters.
bool bind_args(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
               std::span<PyObject*> out);

// Kind conversions of bound arguments. On failure they return false with the exception set: a
// wrong kind as TypeError "argument '{}': '{}' object cannot be converted to '{}'" (the original
// TypeError as cause); OverflowError and encoding errors unchanged.
namespace arg {

bool string(PyObject* o, const char* param, std::string& out);
// A str or subclass; the object itself is kept (borrowed) for later steps.
bool dict(PyObject* o, const char* param);
bool list(PyObject* o, const char* param);
bool string_sequence(PyObject* o, const char* param, std::vector<std::string>& out);
bool u64(PyObject* o, const char* param, uint64_t& out);
bool boolean(PyObject* o, const char* param, bool& out);
// None or a dict.
bool optional_dict(PyObject* o, const char* param);

}  // namespace arg

// The UTF-8 text of a str (or subclass) that is not an argument (a dictionary key, a row's
// "src"): on a wrong type, TypeError "'{}' object cannot be converted to 'str'" without any
// argument prefix; an encoding error unchanged.
bool str_value(PyObject* o, std::string& out);
// The same checks, viewing the str's own UTF-8 text, valid while `o` lives.
bool str_view(PyObject* o, std::string_view& out);

}  // namespace velkor::py

// Conversions between Python objects and query values: the parameters of a Cypher call, and the
// values of result rows.
//
// Python to query value, first accepting test wins: None; bool (and numpy's bool); an integer
// that fits signed 64 bits (or any object with an integer-index conversion); anything with a float
// conversion; str; bytes; a datetime.datetime (its instant, as a UTC DateTime: an aware one
// through its offset, a naive one taken as UTC, keeping its time of day; a pandas Timestamp is a
// datetime.datetime and its nanoseconds are dropped); any other datetime.date (its calendar Date);
// list; dict.
// Anything else raises ValueError "unsupported Python value for Cypher parameter: {}" naming its
// type (a UUID's and a tuple's errors carry a note: pass its text, pass a list). Nesting counts
// against the interpreter's recursion limit, so a self-containing or very deep value raises
// RecursionError.
//
// Query value to Python: scalars as their Python kinds, lists and paths as lists, maps as dicts in
// byte order of the keys, nodes and relationships as plain dicts keyed "_kind", dates as
// datetime.date, date-times as UTC datetime.datetime, vectors as lists of floats.
#pragma once

#include "py/src/py_ref.h"

#include <optional>
#include <span>
#include <string>

#include "query/exec/row.h"
#include "query/exec/value.h"

namespace velkor::py::convert {

// `dict` is a dict or subclass; keys must be str (TypeError otherwise); later equal names win.
std::optional<query::Params> params_to_runtime(PyObject* dict);
std::optional<query::RuntimeValue> py_to_runtime(PyObject* o);
PyRef runtime_to_py(const query::RuntimeValue& v);
// One entry per column, in column order: the row's value, or None when the row lacks it.
PyRef row_to_dict(std::span<const std::string> columns, const query::Row& row);

}  // namespace velkor::py::convert

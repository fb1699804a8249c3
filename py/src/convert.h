// Conversions between Python objects and the engine's values, run on the calling thread with the
// interpreter lock held and never inside the session lock.
//
// Python to engine (arguments of the Client methods): one value to a PropertyValue (scalars,
// bytes and float vectors only; dates, lists of other things and dicts are refused), a dict to a
// PropertyMap, and UUID text to a NodeId.
//
// Engine to Python (read results): a PropertyValue to a native object, a NodeView or EdgeView to
// a plain dict. Stored dates outside the years 1 to 9999 have no Python form and raise
// OverflowError; nested lists and maps count against the interpreter's recursion limit.
#pragma once

#include "py/src/py_ref.h"

#include <optional>
#include <string_view>

#include "core/node_id.h"
#include "core/property_value.h"
#include "storage/graph_store.h"

namespace velkor::py::convert {

// ValueError "invalid UUID '{}': {}" unless `text` is one of the simple (32 digits), hyphenated
// (8-4-4-4-12), braced ({hyphenated}) or URN (urn:uuid:hyphenated) forms, digits in either case;
// its note says what an id is.
std::optional<core::NodeId> parse_uuid(std::string_view text);

// Tries, in order: None, bool (and numpy's bool), an integer index that fits i64, a float (any
// object with a float or index conversion), str, bytes, a sequence of floats (Vec, rounded to
// f32). Otherwise ValueError "unsupported Python value: {}" naming the type, with a note pointing
// to Cypher for a list, tuple, dict or date that is no vector.
std::optional<core::PropertyValue> py_to_property(PyObject* o);

// Walks `dict` (a dict or subclass) in its own order; keys must be str. A dict that changes size
// during the walk raises the internal-failure exception.
std::optional<core::PropertyMap> properties_from_py(PyObject* dict);

// Walks a row dict like properties_from_py, leaving out the keys in `reserved`, and inserts into
// `out`.
bool row_properties(PyObject* dict, std::initializer_list<std::string_view> reserved, core::PropertyMap& out);
// The same walk, checks and exceptions, but the properties go straight to the text their record
// holds (storage::PropertiesText: byte for byte what the PropertyMap's record would hold, with
// the same refusal), without building a PropertyMap.
bool row_properties_text(PyObject* dict, std::initializer_list<std::string_view> reserved,
                         storage::PropertiesText& out);

PyRef property_to_py(const core::PropertyValue& v);
// A dict with one entry per property, inserted in the map's (byte) order of the names.
PyRef properties_to_py(const core::PropertyMap& properties);
// A new str from UTF-8 text (UnicodeDecodeError for bytes that are not UTF-8).
PyRef text_to_py(std::string_view s);
// datetime.date of a day count from 1970-01-01, and the UTC datetime.datetime of a microsecond
// count from 1970-01-01T00:00:00 UTC; OverflowError outside the years 1 to 9999.
PyRef date_to_py(int32_t days);
PyRef datetime_to_py(int64_t micros);
// The hyphenated lower-case text of an id as a new str.
PyRef node_id_to_py(const core::NodeId& id);

}  // namespace velkor::py::convert

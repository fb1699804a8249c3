// Engine errors to Python exceptions, through one table, so that every method raises the same
// class for the same kind of failure. Errors found while the interpreter lock is released are
// kept as values and raised only after it is taken back, since the C API must not be touched
// without it.
#include "py/src/errors.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <exception>
#include <new>

#include "query/exec/pipeline.h"
#include "storage/graph_store.h"

namespace velkor::py::errors {

namespace {

// The reference returned is borrowed: the PyExc_ objects belong to the interpreter and the
// internal-failure class to its own static, so callers must not release it. Only Internal can give
// null, with the Python exception already set.
PyObject* class_object(ExcClass cls) {
  switch (cls) {
    case ExcClass::Value:
      return PyExc_ValueError;
    case ExcClass::Runtime:
      return PyExc_RuntimeError;
    case ExcClass::Type:
      return PyExc_TypeError;
    case ExcClass::Overflow:
      return PyExc_OverflowError;
    case ExcClass::Memory:
      return PyExc_MemoryError;
    case ExcClass::Internal:
      return internal_failure_type();
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new enumerator has no case.
  return PyExc_RuntimeError;
}

}  // namespace

PendingError storage_error(const storage::StorageError& e) {
  // Exhaustion changes only the class; the text is built the same way for both.
  return {e.is_exhausted() ? ExcClass::Memory : ExcClass::Runtime, fmt::format("velkor storage error: {}", e.to_string()),
          query::storage_remedy(e)};
}

std::string commit_note(const storage::StorageError& e, const storage::GraphStore& store) {
  if (store.keeps_batch(e)) return std::string(kBatchPendingNote);
  return query::storage_remedy(e);
}

PendingError commit_error(const storage::StorageError& e, const storage::GraphStore& store) {
  PendingError out = storage_error(e);
  out.note = commit_note(e, store);
  return out;
}

PendingError native_exception() {
  try {
    // Rethrows the exception being handled so that the handlers below can sort it by type. With
    // none being handled, this statement would terminate the process.
    throw;
  } catch (abi::__forced_unwind&) {
    // This handler has to stand before the catch-all, which would otherwise take the unwinding of
    // a thread that is being ended for an ordinary exception.
    throw;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so its handler comes first; after the general
    // one it would never be reached.
    return {ExcClass::Memory, std::string(kOutOfMemory)};
  } catch (const std::exception& e) {
    return {ExcClass::Internal, e.what()};
  } catch (...) {
    return {ExcClass::Internal, std::string(kNativeFault)};
  }
}

PendingError uri_error(const storage::UriError& e) {
  const bool backend = e.kind == storage::UriError::Kind::Backend;
  return {backend ? ExcClass::Runtime : ExcClass::Value, e.to_string()};
}

// Returns null on every path. If a step on the way fails, that step's own Python exception stays
// pending instead of the intended one.
PyObject* raise(ExcClass cls, std::string_view message, std::string_view note) {
  PyObject* type = class_object(cls);
  if (type == nullptr) return nullptr;  // creating the internal-failure class failed
  // "replace" turns invalid UTF-8 into U+FFFD, so a message with stray bytes still raises the
  // intended class rather than a UnicodeDecodeError.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return nullptr;
  if (note.empty()) {
    PyErr_SetObject(type, text.get());
    return nullptr;
  }
  // A note can only be attached to an instance, so the exception is built here instead of being
  // left to PyErr_SetObject as in the case without a note.
  PyRef exc = PyRef::steal(PyObject_CallOneArg(type, text.get()));
  if (!exc) return nullptr;
  PyRef note_text = PyRef::steal(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
  if (!note_text) return nullptr;
  PyRef added = PyRef::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note_text.get()));
  if (!added) return nullptr;
  PyErr_SetObject(type, exc.get());
  return nullptr;
}

PyObject* raise(const PendingError& e) { return raise(e.cls, e.message, e.note); }

PyObject* add_note_to_pending(PyObject* cls, std::string_view note) {
  // An exception must be pending on entry: PyErr_ExceptionMatches may not be called without one.
  if (!PyErr_ExceptionMatches(cls)) return nullptr;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The fetch clears the error indicator and hands over three references, so the calls below run
  // with no exception pending.
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may still be a bare argument or null; normalising makes it an instance,
  // which add_note needs.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace"));
    PyRef added = PyRef::steal(text ? PyObject_CallMethod(value, "add_note", "O", text.get()) : nullptr);
    // Without its note the exception still says what went wrong: raise it as it was.
    if (!added) PyErr_Clear();
  }
  // Takes back the three references, which is why none of them is released here.
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

PyObject* internal_failure_type() {
  // Created under the interpreter lock, once; never released.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    // On failure the static stays null with the exception set, so the next call tries again.
    type = PyErr_NewExceptionWithDoc("velkor.InternalFailure",
                                     "A fault of velkor's native code (a violated internal invariant).",
                                     PyExc_BaseException, nullptr);
  }
  return type;
}

std::string type_name(PyObject* o) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) return {};
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(size));
}

std::string kind_mismatch_text(PyObject* offered, std::string_view expected) {
  std::string name = type_name(offered);
  if (name.empty()) {
    // type_name left its exception set. This function only returns text, so that exception must
    // not stay pending behind the caller's back.
    PyErr_Clear();
    // Needs no new Python object. For a static type the name may include the module, such as
    // 'datetime.date' where type_name gives 'date'.
    name = Py_TYPE(offered)->tp_name;
  }
  return fmt::format("'{}' object cannot be converted to '{}'", name, expected);
}

void wrap_argument_error(std::string_view parameter) {
  // As in add_note_to_pending, an exception must be pending here.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef cause = PyRef::steal(value);
  Py_XDECREF(type);
  // The fetch separates the traceback from the exception. Putting it back lets the cause still
  // show where it arose; the exception takes its own reference, so ours is released next.
  if (traceback != nullptr && cause) PyException_SetTraceback(cause.get(), traceback);
  Py_XDECREF(traceback);
  PyRef inner = PyRef::steal(cause ? PyObject_Str(cause.get()) : nullptr);
  if (!inner) return;
  // For parameter "query" and an original text "bad value" this gives "argument 'query': bad
  // value". The copy supplies the terminating null that %s needs and a string_view does not
  // promise; it lives until the call returns.
  PyRef text = PyRef::steal(PyUnicode_FromFormat("argument '%s': %U",
                                                 std::string(parameter).c_str(), inner.get()));
  if (!text) return;
  PyRef outer = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
  if (!outer) return;
  PyException_SetCause(outer.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, outer.get());
}

// "<qualname of the exception type>: <str(exception)>" of the pending exception, which is
// cleared.
std::string describe_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = PyRef::steal(type);
  PyRef v = PyRef::steal(value);
  Py_XDECREF(traceback);
  // This and the text below are fallbacks, so a failing name or str() still leaves something to
  // report.
  std::string qualname = "<unknown>";
  if (t) {
    PyRef q = PyRef::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())));
    const char* s = q ? PyUnicode_AsUTF8(q.get()) : nullptr;
    if (s != nullptr) qualname = s;
  }
  std::string text = "<exception str() failed>";
  if (v) {
    PyRef str = PyRef::steal(PyObject_Str(v.get()));
    const char* s = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    if (s != nullptr) text = s;
  }
  // The fetch already removed the original exception; this drops one raised by a failed name or
  // str() lookup above.
  PyErr_Clear();
  // A missing module gives, for example, "ModuleNotFoundError: No module named 'pyarrow'".
  return qualname + ": " + text;
}

PyRef import_pyarrow() {
  PyRef pa = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (pa) return pa;
  // Read before the new exception is set, which would replace the original and lose its text.
  const std::string original = describe_pending_exception();
  PyErr_SetString(PyExc_ImportError,
                  fmt::format("pyarrow is required for Arrow / pandas / polars output. It is a hard dependency of "
                              "`velkor` \u2014 if you are seeing this, your environment is broken. Original error: {}",
                              original)
                      .c_str());
  return {};
}

}  // namespace velkor::py::errors

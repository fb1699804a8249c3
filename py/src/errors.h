// The one place where the engine's error values become Python exceptions.
//
// A failure found while the interpreter lock is released (inside a session operation) is kept as
// a PendingError, a class and an owned text, and raised only back on the calling thread. Every
// raised exception carries exactly one argument, its text. The binding defines no exception
// class of its own except the internal-failure class below, which derives from BaseException so
// that `except Exception` does not swallow a fault of the native code.
#pragma once

#include "py/src/py_ref.h"

#include <string>
#include <string_view>

#include "storage/errors.h"
#include "storage/namespace/uri.h"

namespace velkor::storage {
class GraphStore;  // storage/graph_store.h
}  // namespace velkor::storage

namespace velkor::py {

enum class ExcClass { Value, Runtime, Type, Overflow, Memory, Internal };

struct PendingError {
  ExcClass cls = ExcClass::Runtime;
  std::string message;
  // What the caller can do, added to the exception as a note (shown under the message in a
  // traceback; `str(e)` stays the message alone). Empty: no note.
  std::string note = {};
};

namespace errors {

// RuntimeError "velkor storage error: {}"; MemoryError with the same text for a read that ran
// out of memory or passed its decode limit. The error's remedy becomes the note.
PendingError storage_error(const storage::StorageError& e);
// The note of a failed commit after which the batch stays pending for the next commit
// (`GraphStore::keeps_batch`: not a fence, a lost swap of the manifest pointer or a failure that
// poisoned the writer). `commit()`, a write query (`cypher`, `acypher`), `flush()` and
// `load_vault()` add it to the exception whose message stays the failure's own.
inline constexpr std::string_view kBatchPendingNote =
    "These writes are still staged: the next commit() or write query of this client stores them, "
    "with anything staged after them. Once the cause is fixed, retry with commit(), not by running "
    "the writes again (a CREATE run again would create its nodes twice). To drop them instead, open "
    "a new Client on the namespace.";
// The note of a failed commit of `store`'s batch: kBatchPendingNote when the batch stays
// pending, otherwise the storage remedy (a fence, a lost swap; none for most failures).
std::string commit_note(const storage::StorageError& e, const storage::GraphStore& store);
// A failed commit of `store`'s batch (`commit()`, `flush()`, the commit that ends `load_vault()`):
// storage_error's exception with commit_note's note.
PendingError commit_error(const storage::StorageError& e, const storage::GraphStore& store);
// Backend: RuntimeError; the other kinds: ValueError; the UriError's own text.
PendingError uri_error(const storage::UriError& e);

// Sets `e` as the current exception, with its note when it has one. Returns null so callers
// can `return raise(...)`.
PyObject* raise(const PendingError& e);
PyObject* raise(ExcClass cls, std::string_view message, std::string_view note = {});
// Adds `note` to the pending exception when it is an instance of `cls` (an exception raised by
// Python itself, whose text stays its own); any other pending exception is left as it is.
// Returns null so callers can `return add_note_to_pending(...)`.
PyObject* add_note_to_pending(PyObject* cls, std::string_view note);

// The internal-failure class, created on first use and kept for the life of the process.
PyObject* internal_failure_type();
// Text of the internal failure when a native fault carries no message of its own.
inline constexpr std::string_view kNativeFault = "velkor: unexpected failure in native code";
// Text of the MemoryError an allocation failure in native code becomes.
inline constexpr std::string_view kOutOfMemory = "velkor: out of memory";
// RuntimeError of a client that a call was using (or waiting for) when the process forked: in the
// child that call, and the session it held, stayed with the parent.
inline constexpr std::string_view kForkedInUse =
    "velkor: this Client was in use when the process forked and cannot be used in the child process";
inline constexpr std::string_view kForkedInUseNote = "open a new Client in the child process";
// Notes of argument errors whose remedy the message alone does not give: an id that is no UUID,
// a property value the staging methods do not store (a list, tuple, map or date, which Cypher
// does), a tuple given as a Cypher parameter, `acypher` called with no asyncio loop running.
inline constexpr std::string_view kInvalidUuidNote =
    "Ids are UUIDs: pass one as text, such as str(uuid.uuid4()) or an id a query returned (with or "
    "without hyphens, in braces or as urn:uuid:...).";
inline constexpr std::string_view kStagedValueNote =
    "The staging methods store None, bool, int, float, str, bytes and lists of numbers (as vectors). "
    "Write lists of other values, maps and dates through Cypher, which stores them exactly (a tuple as a "
    "list): client.cypher(\"MATCH (n:Label {_id: $id}) SET n.key = $value\", {\"id\": id, \"value\": value}).";
inline constexpr std::string_view kTupleParameterNote = "Pass a list instead of a tuple: list(value).";
inline constexpr std::string_view kNoRunningLoopNote =
    "acypher needs a running asyncio loop when it is called, not only when it is awaited: call it in a "
    "coroutine (async def main(): return await client.acypher(query), then asyncio.run(main())), or "
    "use cypher outside asyncio code.";
// The C++ exception being handled, as the error it becomes: an allocation failure
// (`std::bad_alloc`) MemoryError, any other the internal failure with its message. Call it only
// inside a `catch (...)` block; a thread's forced unwinding is rethrown, never swallowed.
PendingError native_exception();

// "'{}' object cannot be converted to '{}'": the offered object's type name, then `expected`.
std::string kind_mismatch_text(PyObject* offered, std::string_view expected);
// Replaces a pending TypeError by TypeError "argument '{}': {}" whose cause is the original;
// any other pending exception is left as it is.
void wrap_argument_error(std::string_view parameter);

// The __name__ of the object's type (empty, with the exception set, when it cannot be read).
std::string type_name(PyObject* o);

// "<qualname of the exception type>: <str(exception)>" of the pending exception, which is
// cleared (": <exception str() failed>" when str() fails).
std::string describe_pending_exception();
// The pyarrow module, or null with ImportError "pyarrow is required for Arrow / pandas / polars
// output. [...] Original error: {}" set.
PyRef import_pyarrow();

}  // namespace errors
}  // namespace velkor::py

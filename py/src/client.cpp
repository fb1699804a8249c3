// Client construction, release, introspection and the class declaration.
#include "py/src/client.h"

#include <fmt/format.h>

#include <new>
#include <system_error>
#include <thread>

#include "py/src/args.h"
#include "storage/namespace/uri.h"

namespace velkor::py {

namespace {

// 64 shifted left by 20 bits is 67,108,864 bytes; it applies when cache_bytes is left out or
// passed as None.
constexpr uint64_t kDefaultCacheBytes = 64ull << 20;

// The constructor's arguments come as a tuple and a dict; the binder takes the vectorcall form.
bool bind_new_args(const ArgSpec& spec, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  // Holds the positional values first, then the keyword values in the order of kwnames.
  // Client("u", cache_bytes=5) gives flat = ["u", 5], npos = 1 and kwnames = ("cache_bytes",). The
  // pointers are borrowed: the caller's tuple and dict keep the objects alive during the call.
  std::vector<PyObject*> flat;
  const Py_ssize_t npos = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < npos; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  PyRef kwnames;
  // Without keywords kwnames stays empty, so the binder receives a null pointer rather than an
  // empty tuple.
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyDict_Next only lends the key while PyTuple_SET_ITEM takes over a reference, so without
      // this increment the tuple's release would drop a reference that the dict still owns.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      flat.push_back(value);
    }
  }
  // npos counts the positional values alone; the keyword values start at flat[npos], and their
  // names come from kwnames at the same offsets.
  return bind_args(spec, flat.data(), npos, kwnames.get(), out);
}

// Checks the arguments, parses the URI, starts the pool and opens the session before it allocates
// the Python object. A failure on the way therefore leaves only C++ locals to unwind, and
// client_dealloc never meets an object whose state was not constructed. Exceptions not caught here
// pass to the guard in client_new.
PyObject* client_new_unguarded(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* kNames[] = {"uri", "cache_bytes"};
  static const ArgSpec kSpec{"Client.__new__()", kNames, 1};
  // Starts as nulls, so an optional argument that the binder does not fill can be told from an
  // explicit None.
  std::array<PyObject*, 2> a{};
  if (!bind_new_args(kSpec, args, kwargs, a)) return nullptr;
  std::string uri;
  uint64_t cache_bytes = kDefaultCacheBytes;
  if (!arg::string(a[0], "uri", uri)) return nullptr;
  if (a[1] != nullptr && a[1] != Py_None && !arg::u64(a[1], "cache_bytes", cache_bytes)) return nullptr;

  auto opened = storage::open_store_uri(uri);
  if (!opened) return errors::raise(errors::uri_error(opened.error()));

  ClientState state;
  try {
    // hardware_concurrency may return 0 when the count is unknown, and the max turns that into one
    // worker; a count of 8 stays 8. Only a failure to start threads is translated below, so
    // running out of memory goes on to the guard.
    state.runtime = std::make_shared<platform::runtime::WorkerPool>(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::system_error& e) {
    return errors::raise(ExcClass::Runtime, fmt::format("failed to start the worker runtime: {}", e.what()));
  }
  // Declared outside the unlocked block so that the result outlives it. The placeholder error
  // merely gives the variable a value until the assignment from open replaces it.
  std::expected<storage::GraphStore, storage::StorageError> session =
      std::unexpected(storage::StorageError::invariant("session not opened"));
  {
    GilRelease unlocked;  // opening replays the log, which can take long
    storage::StoreOptions options = storage::StoreOptions::from_env();
    // The store is copied here and the original moved into the state further down, so this line
    // must not become a move: the client needs its own pointer for store_repr.
    options.store = opened->store;
    options.prefix = opened->paths.prefix;
    options.namespace_name = opened->paths.namespace_;
    options.pool = state.runtime;
    session = storage::GraphStore::open(std::move(options));
  }
  // Checked only after the block has ended, because raising a Python exception needs the
  // interpreter lock back.
  if (!session) return errors::raise(errors::storage_error(session.error()));
  state.cache = storage::SstCache::create(cache_bytes);
  state.session = std::make_shared<SessionHandle>(std::move(*session));
  state.store = std::move(opened->store);
  state.paths = std::move(opened->paths);

  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;  // `state` releases the fields, the pool first
  // tp_alloc hands out zeroed memory and runs no C++ constructor, so the state is constructed in
  // place. The local it is moved from keeps null shared pointers, and its destructor then has no
  // pool or session to release.
  new (&client_state(self)) ClientState(std::move(state));
  return self;
}

// Undoes client_new_unguarded by hand: tp_free returns the memory without running C++ destructors,
// so the state is destroyed first. The type is read before the object is freed, and its reference
// is dropped last, since each instance of a heap type owns one. An acypher query still in flight
// holds its own pointers to the session, cache and statistics, so these can outlive the client.
void client_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  client_state(self).~ClientState();
  type->tp_free(self);
  Py_DECREF(type);
}

// The calls below answer at once, beside the session's line (a query may be running): they read
// only the table cache's counts and the client's fixed names. A forked child's copy of a client in
// use at the fork refuses them as it refuses every other call.
PyObject* cache_stats(PyObject* self, PyObject*) {
  const ClientState& client = client_state(self);
  // The explicit return type wraps the counts in a SessionResult, so that a refusal and a result
  // reach the check below in the same form.
  auto stats = client.session->aside([&]() -> SessionResult<storage::CacheStats> { return client.cache->stats(); });
  if (!stats) return errors::raise(stats.error());
  // Each K reads an unsigned long long from the variable arguments, where no conversion takes
  // place, hence the casts. The order must match the tuple named in the method's docstring.
  return Py_BuildValue("(KKKK)", static_cast<unsigned long long>(stats->hits),
                       static_cast<unsigned long long>(stats->misses), static_cast<unsigned long long>(stats->inserts),
                       static_cast<unsigned long long>(stats->usage_bytes));
}

// Decodes the text as UTF-8 by its length, so embedded null bytes survive; invalid UTF-8 gives a
// null return with UnicodeDecodeError set.
PyObject* text_or_raise(const SessionResult<std::string>& text) {
  if (!text) return errors::raise(text.error());
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

PyObject* namespace_prefix(PyObject* self, PyObject*) {
  const ClientState& client = client_state(self);
  // The lambda only builds a C++ string; the Python string is made after aside has returned.
  return text_or_raise(client.session->aside([&]() -> SessionResult<std::string> { return client.paths.root(); }));
}

PyObject* store_repr(PyObject* self, PyObject*) {
  const ClientState& client = client_state(self);
  return text_or_raise(client.session->aside([&]() -> SessionResult<std::string> { return client.store->to_string(); }));
}

// These flags tell the interpreter to call with the four parameters of fast_entry. Flags and
// signature must change together, because the method table erases the function's type and the
// compiler cannot check the match.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// A C++ exception must not cross into the interpreter: one escaping the binding's own code
// (the engine's are caught inside the session call) becomes MemoryError or the internal failure.
template <typename Call>
PyObject* guarded(Call&& call) {
  try {
    return call();
  } catch (...) {
    // native_exception takes no argument, so it is called inside the handler, while the exception
    // is still the current one.
    return errors::raise(errors::native_exception());
  }
}

// The method is a template argument because a table entry holds a plain function pointer and has
// no room for a captured one; each method thus gets its own guarded entry.
template <client_methods::Fast f>
PyObject* fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return f(self, args, nargs, kwnames); });
}

template <client_methods::Fast f>
PyCFunction fast() {
  // The step through void (*)() avoids the compiler's warning about casting between unlike
  // function types. The interpreter casts the pointer back according to the flags before it calls.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast_entry<f>));
}

// The two-parameter form already is a PyCFunction, so these entries go into the table without a
// cast.
template <PyCFunction f>
PyObject* noargs_entry(PyObject* self, PyObject* unused) {
  return guarded([&] { return f(self, unused); });
}

// Python splits a docstring at the "--" line: the part before it, which must begin with the
// method's own name, becomes the text signature for inspect, and the rest the visible help. The
// type keeps pointers into this table, so it needs static lifetime, and the null entry marks its
// end.
PyMethodDef kMethods[] = {
    {"upsert_node", fast<client_methods::upsert_node>(), kFast,
     "upsert_node($self, label, id, properties)\n--\n\nStage a node upsert into the current batch."},
    {"upsert_node_with_labels", fast<client_methods::upsert_node_with_labels>(), kFast,
     "upsert_node_with_labels($self, labels, id, properties)\n--\n\n"
     "Stage a multi-label node upsert into the current batch.\n\n"
     "`labels` is the node's full label set. The node is keyed by `id` alone, so a later upsert\n"
     "with another label set replaces it (last write wins)."},
    {"tombstone_node", fast<client_methods::tombstone_node>(), kFast,
     "tombstone_node($self, label, id)\n--\n\nStage a node tombstone into the current batch."},
    {"upsert_edge", fast<client_methods::upsert_edge>(), kFast,
     "upsert_edge($self, edge_type, src, dst, properties)\n--\n\nStage an edge upsert into the current batch."},
    {"tombstone_edge", fast<client_methods::tombstone_edge>(), kFast,
     "tombstone_edge($self, edge_type, src, dst)\n--\n\nStage an edge tombstone into the current batch."},
    {"commit", noargs_entry<client_methods::commit>, METH_NOARGS,
     "commit($self)\n--\n\nDurably commit the current batch (WAL append + manifest CAS).\n\n"
     "Returns the last LSN persisted, or None when the batch was empty."},
    {"flush", noargs_entry<client_methods::flush>, METH_NOARGS, "flush($self)\n--\n\nFlush the memtable into L0 SSTs."},
    {"lookup_node", fast<client_methods::lookup_node>(), kFast,
     "lookup_node($self, label, id)\n--\n\nLook up a single node by `(label, id)`."},
    {"out_edges", fast<client_methods::out_edges>(), kFast,
     "out_edges($self, edge_type, src)\n--\n\nAll outgoing edges of `(edge_type, src)`."},
    {"in_edges", fast<client_methods::in_edges>(), kFast,
     "in_edges($self, edge_type, dst)\n--\n\nAll incoming edges of `(edge_type, dst)`."},
    {"scan_label", fast<client_methods::scan_label>(), kFast,
     "scan_label($self, label)\n--\n\nAll nodes under `label` (memtable + SSTs, last-write-wins)."},
    {"scan_edge_type", fast<client_methods::scan_edge_type>(), kFast,
     "scan_edge_type($self, edge_type)\n--\n\nAll edges of `edge_type` (memtable + SSTs, last-write-wins)."},
    {"merge_nodes", fast<client_methods::merge_nodes>(), kFast,
     "merge_nodes($self, label, rows)\n--\n\n"
     "Stage a batch of node upserts in one pass (one trip to storage, one hold of the session lock).\n\n"
     "Each row is a dict that must hold a string \"id\" (a UUID); every other key becomes a\n"
     "property. Returns the number of rows staged. Durable only after a later `commit`."},
    {"merge_edges", fast<client_methods::merge_edges>(), kFast,
     "merge_edges($self, edge_type, rows)\n--\n\nStage a batch of edge upserts.\n\n"
     "Each row is a dict that must hold \"src\" and \"dst\" UUID strings; every other key becomes\n"
     "an edge property. Returns the number of rows staged. Durable only after a later `commit`."},
    {"scan_label_arrow", fast<client_methods::scan_label_arrow>(), kFast,
     "scan_label_arrow($self, label)\n--\n\n"
     "Every node under `label` as a `pyarrow.Table`.\n\n"
     "Columns: id, label, labels, lsn, schema_version, then one column per property name found on\n"
     "any of the nodes (byte order), with None where a node lacks the property."},
    {"load_vault", fast<client_methods::load_vault>(), kFast, client_methods::kLoadVaultDoc},
    {"cypher", fast<client_methods::cypher>(), kFast,
     "cypher($self, query, params=None)\n--\n\n"
     "Run a Cypher query and return its `QueryResult`.\n\n"
     "`params` maps parameter names (without the `$`) to values: None, bool, int, float, str,\n"
     "bytes, datetime.date, datetime.datetime (an aware one as its UTC instant), list and dict.\n"
     "Writes made by the query are durably committed before the method returns."},
    {"acypher", fast<client_methods::acypher>(), kFast,
     "acypher($self, query, params=None)\n--\n\n"
     "Async sibling of `cypher`: returns an awaitable that resolves to a `QueryResult`.\n\n"
     "Must be called with an asyncio event loop running on this thread. Cancelling it while the\n"
     "query waits for the client's session drops it; a query already running completes."},
    {"cache_stats", noargs_entry<cache_stats>, METH_NOARGS,
     "cache_stats($self)\n--\n\nReturn `(hits, misses, inserts, usage_bytes)` for the cache."},
    {"namespace_prefix", noargs_entry<namespace_prefix>, METH_NOARGS, "namespace_prefix($self)\n--\n\n"},
    {"store_repr", noargs_entry<store_repr>, METH_NOARGS,
     "store_repr($self)\n--\n\nThe text form of the underlying object store, for debugging."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return client_new_unguarded(type, args, kwargs); });
}

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(client_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(
                    "Client(uri, cache_bytes=None)\n--\n\n"
                    "A handle on one namespace of the database: its object store, its writer session and the\n"
                    "worker threads that carry its storage calls, driven from synchronous Python.")},
    {0, nullptr},
};

// The part of the name before the last dot becomes the class's __module__. Without
// Py_TPFLAGS_BASETYPE Python code cannot subclass Client.
PyType_Spec kSpec = {"velkor.Client", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

PyTypeObject* client_type() {
  static PyObject* type = nullptr;  // kept for the life of the process
  // A failed build leaves the pointer null with the Python error set, so the next call tries
  // again. Callers get a borrowed pointer; the static keeps the reference that PyType_FromSpec
  // returned.
  if (type == nullptr) type = PyType_FromSpec(&kSpec);
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace velkor::py

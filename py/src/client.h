// The Client class: one open namespace (store, writer session, worker pool, table cache) and
// the frame its methods run in.
//
// Frame of a method: bind and kind-check the arguments (args.h), convert ids and properties
// (convert.h), then `run_in_session`: release the interpreter lock, take the session mutex, run
// one session operation, release both, and only then build Python objects from the result. The
// lock is released while a call waits on storage, so other Python threads run meanwhile; calls
// on one client still run one at a time, in arrival order, behind the session mutex.
#pragma once

#include "py/src/py_ref.h"

#include <exception>
#include <expected>
#include <memory>

#include "platform/objstore/object_store.h"
#include "platform/runtime/thread_state.h"
#include "platform/runtime/worker_pool.h"
#include "py/src/errors.h"
#include "py/src/session_handle.h"
#include "query/cost/stats_cache.h"
#include "storage/cache/sst_cache.h"
#include "storage/namespace/uri.h"

namespace velkor::py {

// The fields of a client, fixed at construction and released in this order.
struct ClientState {
  std::shared_ptr<platform::runtime::WorkerPool> runtime;  // the session's concurrent store calls
  std::shared_ptr<SessionHandle> session;
  platform::objstore::ObjectStorePtr store;
  storage::NamespacePaths paths;
  std::shared_ptr<storage::SstCache> cache;  // the client's own table cache, for every read
  // The planner statistics of the store's current manifest, for every query of this client.
  std::shared_ptr<query::PlannerStatsCache> stats = std::make_shared<query::PlannerStatsCache>();

  ClientState() = default;
  ClientState(ClientState&&) = default;
  // Releases the fields in declaration order (members alone would go in reverse).
  ~ClientState() {
    runtime.reset();
    session.reset();
    store.reset();
    cache.reset();
    stats.reset();
  }
};

struct ClientObject {
  PyObject_HEAD
  ClientState state;
};

inline ClientState& client_state(PyObject* self) { return reinterpret_cast<ClientObject*>(self)->state; }

// The class object, built on first use and kept for the life of the process.
PyTypeObject* client_type();

template <typename T>
using SessionResult = std::expected<T, PendingError>;

// Runs `op(GraphStore&) -> SessionResult<T>` under the session mutex with the interpreter
// lock released. A C++ exception escaping the engine becomes MemoryError (an allocation
// failure) or the internal failure (`errors::native_exception`).
template <typename Op>
auto run_in_session(const ClientState& client, Op&& op) -> decltype(op(std::declval<storage::GraphStore&>())) {
  using Result = decltype(op(std::declval<storage::GraphStore&>()));
  std::shared_ptr<SessionHandle> session = client.session;
  platform::runtime::reserve_thread_state();  // so that running out of memory can be thrown
  GilRelease unlocked;
  try {
    return session->with(op);
  } catch (...) {
    return Result(std::unexpect, errors::native_exception());
  }
}

// Method entries (vectorcall form for methods with parameters).
namespace client_methods {
using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* upsert_node(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* upsert_node_with_labels(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* tombstone_node(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* upsert_edge(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* tombstone_edge(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* commit(PyObject*, PyObject*);
PyObject* flush(PyObject*, PyObject*);
PyObject* lookup_node(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* out_edges(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* in_edges(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* scan_label(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* scan_edge_type(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* merge_nodes(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* merge_edges(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* scan_label_arrow(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* load_vault(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);  // and its docstring:
extern const char kLoadVaultDoc[];
PyObject* cypher(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* acypher(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
}  // namespace client_methods

// Registers with `atexit` the interpreter's wait for the `acypher` computations in flight: the
// exit waits (interpreter lock released) until every worker has delivered its outcome and let go
// of its Python objects, and later `acypher` calls are refused, so that no thread of ours
// touches a Python object once finalisation has begun. Called once, at module initialisation.
// (What a fork does to the bridge is registered when the library is loaded: a forked child starts
// without the parent's workers and computations, and builds its own on its first `acypher`.)
bool register_acypher_at_exit();
// Registers the function `hook_def` describes with `atexit`; false with the Python error set.
bool register_at_exit(PyMethodDef* hook_def);

}  // namespace velkor::py

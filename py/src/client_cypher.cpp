// Client.cypher and Client.acypher: one Cypher query against the client's namespace.
//
// Both convert the query and its parameters on the calling thread, then run the query pipeline
// under the session mutex with the client's table cache installed in the snapshot the plan reads.
// `cypher` waits with the interpreter lock released. `acypher` takes its place in the session's
// line at once, runs the query on a worker of one process-wide pool and completes its asyncio
// future on the loop's thread through `call_soon_threadsafe`.
//
// Cancelling an `acypher` future takes the query out of the line if it is still waiting for the
// session; a query that already holds the session runs to completion (a write query commits), so
// a cancellation never leaves half of a query's mutations pending. Its outcome is then dropped.
//
// A forked child has none of the parent's workers nor its computations: it builds a bridge of its
// own on its first `acypher`, and its exit waits for nothing of the parent's.
//
// Each worker makes a Python thread state when it starts and keeps it for good, so that handing
// an outcome over makes and deletes none: a fork that met a thread state being made without the
// interpreter lock would leave the child waiting for good inside Python's reset of its thread
// states. The hand-over reaches the loop even when memory has run short: its calls into Python
// code reuse the frame stack the worker allocated as it started, what it passes was made by the
// `acypher` call, and a hand-over that memory still fails is tried again until the loop takes it
// or is closed.
//
// The interpreter's exit: a worker may still be completing a future (it holds references to the
// loop, the future and the context) when the main thread leaves `asyncio.run` and the interpreter
// begins to finalise. An `atexit` hook therefore closes the bridge, so that an `acypher` from then
// on is refused (daemon threads may go on calling it), and waits, with the interpreter lock
// released, until every computation admitted before has ended and dropped its Python objects.
// The queries still in line run to completion meanwhile, so a write query submitted before the
// exit commits. Closing first bounds the wait: were new calls still admitted, threads that keep
// calling would keep the count above zero for good.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/runtime/fork.h"
#include "py/src/args.h"
#include "py/src/client.h"
#include "py/src/cypher_values.h"
#include "py/src/query_result.h"
#include "query/exec/pipeline.h"

namespace velkor::py {

namespace {

using storage::GraphStore;

// Everything a query needs, owned, so that running it never refers to the Client object.
struct CypherCall {
  std::string text;
  query::Params params;
  std::shared_ptr<SessionHandle> session;
  std::shared_ptr<storage::SstCache> cache;
  std::shared_ptr<query::PlannerStatsCache> stats;
};

std::optional<CypherCall> bind_cypher(PyObject* self, const char* full_name, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static constexpr const char* kNames[] = {"query", "params"};
  const ArgSpec spec{full_name, kNames, 1};
  std::array<PyObject*, 2> a{};
  if (!bind_args(spec, args, nargs, kwnames, a)) return std::nullopt;
  CypherCall call;
  if (!arg::string(a[0], "query", call.text)) return std::nullopt;
  if (a[1] != nullptr && !arg::optional_dict(a[1], "params")) return std::nullopt;
  if (a[1] != nullptr && a[1] != Py_None) {
    auto params = convert::params_to_runtime(a[1]);
    if (!params) return std::nullopt;
    call.params = std::move(*params);
  }
  const ClientState& client = client_state(self);
  call.session = client.session;
  call.cache = client.cache;
  call.stats = client.stats;
  return call;
}

// The pipeline's failures as the exceptions they become: parse and lowering errors ValueError,
// execution errors RuntimeError, each with the pipeline's own text and its remedy as the note; a
// failed commit that left the batch pending gets the binding's note for that instead.
SessionResult<query::QueryOutput> run_query(GraphStore& session, const CypherCall& call) {
  auto r = query::run_cypher(session, call.text, call.params, call.cache, call.stats.get());
  if (!r) {
    using Class = query::QueryError::Class;
    const Class from = r.error().cls;
    const ExcClass cls = from == Class::Value ? ExcClass::Value : from == Class::Memory ? ExcClass::Memory : ExcClass::Runtime;
    std::string note = r.error().batch_pending ? std::string(errors::kBatchPendingNote) : std::move(r.error().remedy);
    return std::unexpected(PendingError{cls, std::move(r.error().message), std::move(note)});
  }
  return std::move(*r);
}

// ---------------------------------------------------------------------------------------------
// acypher

// The bridge: the pool the computations run on and the count of those in flight, from
// submission until the worker has dropped every Python object of the query. One pool is built in
// a process, on the first `acypher`, and never destroyed: its workers keep a Python thread state
// each for good (below), and may still be finishing queries while the process exits.
struct Bridge {
  platform::runtime::WorkerPool* pool = nullptr;  // built on the first `acypher`
  bool building = false;                          // a call is building `pool`
  std::condition_variable built;                  // `building` ended
  std::condition_variable idle;                   // `count` fell to zero
  size_t count = 0;
};

constinit std::mutex bridge_mu;  // guards `bridge`, its fields and `bridge_closed`
Bridge* bridge = nullptr;        // none yet in this process
bool bridge_closed = false;      // the interpreter's exit has begun

// Serialises the making of the workers' Python thread states; held across a fork. In a forked
// child, Python resets its list of thread states under a lock of its own that making a thread
// state takes. Python's own threads take that lock only while they hold the interpreter lock,
// which a fork needs too, so a fork never finds it held by one of them; our workers make their
// state without the interpreter lock, so they make it under this lock, and no worker is making
// its state at the fork. Its holders wait only for Python's lock.
constinit std::mutex state_mu;

// Text of the refusal of an `acypher` once the interpreter's exit has closed the bridge.
constexpr std::string_view kBridgeClosed = "acypher cannot run: the interpreter is exiting";

// Runs one line of Python on the calling thread, which holds the interpreter lock: the thread
// state's first frame allocates its frame stack, which every later call into Python code on this
// thread reuses. A failure leaves it to the first hand-over to allocate.
void allocate_frame_stack() {
  PyRef code = PyRef::steal(Py_CompileString("None", "<acypher worker>", Py_eval_input));
  PyRef globals = PyRef::steal(PyDict_New());
  if (code && globals) PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  PyErr_Clear();
}

// Starts a worker of the bridge's pool. Before it runs the pool's loop, the worker makes its
// Python thread state, which it keeps for good, and that state's frame stack. Each hand-over then
// takes the interpreter lock on that state and releases it again (`PyGILState_Ensure` finds the
// state, and `PyGILState_Release` never deletes one that `PyThreadState_New` made), so none makes
// or deletes a thread state, and its calls into Python code need no fresh memory for their frames.
std::thread start_worker(PyInterpreterState* interp, std::function<void()> body) {
  return std::thread([interp, body = std::move(body)] {
    platform::runtime::reserve_thread_state();
    PyThreadState* state = nullptr;
    {
      std::lock_guard lock(state_mu);
      state = PyThreadState_New(interp);
    }
    restore_thread(state);
    allocate_frame_stack();
    PyEval_SaveThread();
    body();
  });
}

// With the interpreter lock released: builds the bridge's pool, or waits for the call that is
// building it, then counts one computation in. Null when the bridge is closed.
//
// The pool is built with the bridge's lock released: its constructor waits for its threads to
// reserve their state, which takes a lock that a fork may hold while it waits for this one
// (platform/runtime/thread_state.h), and for each to take the interpreter lock once; a holder of
// this lock waits for nothing.
platform::runtime::WorkerPool* build_and_enter(PyInterpreterState* interp) {
  std::unique_lock lock(bridge_mu);
  if (bridge == nullptr) bridge = new Bridge;
  bridge->built.wait(lock, [] { return bridge_closed || bridge->pool != nullptr || !bridge->building; });
  if (bridge_closed) return nullptr;
  if (bridge->pool == nullptr) {
    bridge->building = true;
    lock.unlock();
    platform::runtime::WorkerPool* pool = nullptr;
    try {
      pool = new platform::runtime::WorkerPool(
          std::max(8u, std::thread::hardware_concurrency()),
          [interp](std::function<void()> body) { return start_worker(interp, std::move(body)); });
    } catch (const std::bad_alloc&) {
      lock.lock();
      bridge->building = false;
      bridge->built.notify_all();
      throw;
    }
    lock.lock();
    bridge->pool = pool;  // kept even when the exit closed the bridge meanwhile: it is never destroyed
    bridge->building = false;
    bridge->built.notify_all();
    if (bridge_closed) return nullptr;
  }
  ++bridge->count;
  return bridge->pool;
}

// With the interpreter lock held: counts one computation in and gives the pool that runs it; null
// when the bridge is closed. Throws std::bad_alloc when the bridge cannot be built.
platform::runtime::WorkerPool* enter_in_flight() {
  {
    std::lock_guard lock(bridge_mu);
    if (bridge_closed) return nullptr;
    if (bridge != nullptr && bridge->pool != nullptr) {
      ++bridge->count;
      return bridge->pool;
    }
  }
  PyInterpreterState* interp = PyInterpreterState_Get();
  GilRelease unlocked;  // the pool's workers take the interpreter lock as they start
  return build_and_enter(interp);
}

void leave_in_flight() {
  std::lock_guard lock(bridge_mu);
  if (--bridge->count == 0) bridge->idle.notify_all();
}

// A fork: the forking thread holds the bridge's locks across it, so that the child finds them
// free. The parent's computations and workers are not in the child, which therefore starts
// without a bridge (its first `acypher` builds one of its own, and its exit waits only for its
// own computations); Python itself drops the parent's workers' thread states from the child's
// list. The parent's bridge is left as it is: its threads may be waiting on it.
void bridge_before_fork() {
  state_mu.lock();
  bridge_mu.lock();
}
void bridge_in_parent() {
  bridge_mu.unlock();
  state_mu.unlock();
}
void bridge_in_child() {
  bridge = nullptr;
  bridge_closed = false;
  bridge_mu.unlock();
  state_mu.unlock();
}

// Registered when the library is loaded, before any worker can make its state.
[[maybe_unused]] const bool fork_hooks_registered = [] {
  platform::runtime::on_fork(platform::runtime::ForkStage::HoldLocks,
                             {bridge_before_fork, bridge_in_parent, bridge_in_child});
  return true;
}();

// The atexit hook: closes the bridge, then waits for the computations admitted before.
PyObject* wait_for_acypher_at_exit(PyObject*, PyObject*) {
  {
    GilRelease unlocked;  // the workers need the interpreter lock to finish
    std::unique_lock lock(bridge_mu);
    bridge_closed = true;
    if (bridge != nullptr) bridge->idle.wait(lock, [] { return bridge->count == 0; });
  }
  Py_RETURN_NONE;
}

PyMethodDef kExitWait = {"_wait_for_acypher_at_exit", wait_for_acypher_at_exit, METH_NOARGS, nullptr};

// Where a query stands in its session's line, shared by the computation and the future's done
// callback.
struct LinePlace {
  std::shared_ptr<SessionHandle> session;
  uint64_t ticket = 0;
};

// Done callback of an acypher future: a cancelled future takes its query out of the line.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* place = static_cast<std::shared_ptr<LinePlace>*>(PyCapsule_GetPointer(capsule, "velkor.LinePlace"));
  if (place == nullptr) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) (*place)->session->leave((*place)->ticket);
  Py_RETURN_NONE;
}

PyMethodDef kOnFutureDone = {"_on_cypher_future_done", on_future_done, METH_O, nullptr};

// Runs on the loop's thread: delivers an outcome to a future that is still pending.
PyObject* deliver(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  int ok = 0;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "OpO", &future, &ok, &value)) return nullptr;
  PyRef done = PyRef::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (done.get() == Py_True) Py_RETURN_NONE;  // cancelled meanwhile
  return PyObject_CallMethod(future, ok ? "set_result" : "set_exception", "(O)", value);
}

PyMethodDef kDeliver = {"_deliver_cypher_result", deliver, METH_VARARGS, nullptr};

// The future and what hands an outcome over to it, made by the `acypher` call while memory is
// there: handing a MemoryError over in the outcome's place then makes no object of its own.
struct Handover {
  PyRef future;
  PyRef context;       // the caller's context, in which the delivery runs
  PyRef call_soon;     // the loop's `call_soon_threadsafe`
  PyRef is_closed;     // the loop's `is_closed`
  PyRef deliver;       // `deliver` above
  PyRef keywords;      // ("context",)
  PyRef memory_error;  // what the future gets when its outcome cannot be handed over
};

struct AsyncQuery {
  CypherCall call;
  std::shared_ptr<LinePlace> place;
  Handover handover;  // touched only with the interpreter lock held
};

// The pending exception as an instance, cleared.
PyRef fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

// With the interpreter lock held: schedules the delivery of `value` to the future on its loop;
// false with the Python error set. The arguments go to the loop as they are (the bound method
// borrows the slot before them for the loop itself).
bool hand_over(const Handover& h, bool ok, PyObject* value) {
  PyObject* args[] = {nullptr, h.deliver.get(), h.future.get(), ok ? Py_True : Py_False, value, h.context.get()};
  const size_t positional = 4 | PY_VECTORCALL_ARGUMENTS_OFFSET;  // then `context`, by keyword
  return static_cast<bool>(PyRef::steal(PyObject_Vectorcall(h.call_soon.get(), args + 1, positional, h.keywords.get())));
}

// With the interpreter lock held and a Python error set, which it leaves as it was: whether the
// loop says it is closed. False when it cannot tell.
bool loop_closed(const Handover& h) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef closed = PyRef::steal(PyObject_CallNoArgs(h.is_closed.get()));
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return closed.get() == Py_True;
}

// With the interpreter lock held: hands the outcome to the loop, unless the future was cancelled.
void complete(const Handover& h, std::optional<SessionResult<query::QueryOutput>> outcome) {
  if (!outcome) return;  // left the line: cancelled before it ran
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(h.future.get(), "cancelled", nullptr));
  if (!cancelled) {
    PyErr_Clear();
  } else if (cancelled.get() == Py_True) {
    return;
  }
  bool ok = outcome->has_value();
  PyRef value;
  if (ok) {
    value = make_query_result(std::move(**outcome));
    if (!value) ok = false;
  } else {
    errors::raise(outcome->error());
  }
  if (!ok) value = fetch_exception();
  outcome.reset();
  if (hand_over(h, ok, value.get())) return;
  // Most often memory ran short while the outcome was built or handed over. Dropping it frees
  // what it held, and the call's MemoryError goes in its place, so that the awaiting coroutine is
  // never left waiting for good. That hand-over makes only the loop's small handle of the call and
  // the tuple of its arguments; should memory be short even for those, it is tried again after a
  // pause, which grows, with the interpreter lock released, for as long as the loop is open. A
  // loop that refuses it otherwise, or is closed, has nobody left to deliver to.
  PyErr_Clear();
  value = PyRef();
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(2 * pause, std::chrono::milliseconds(100))) {
    if (hand_over(h, false, h.memory_error.get())) return;
    if (!PyErr_ExceptionMatches(PyExc_MemoryError) || loop_closed(h)) break;
    PyErr_Clear();
    GilRelease unlocked;
    std::this_thread::sleep_for(pause);
  }
  PyErr_WriteUnraisable(h.future.get());
}

void run_async(const std::shared_ptr<AsyncQuery>& q) {
  std::optional<SessionResult<query::QueryOutput>> outcome;
  try {
    outcome = q->call.session->with_ticket(q->place->ticket,
                                           [&](GraphStore& s) { return run_query(s, q->call); });
  } catch (...) {
    outcome.emplace(std::unexpect, errors::native_exception());
  }
  q->call.text.clear();
  q->call.params.clear();
  const PyGILState_STATE gil = PyGILState_Ensure();  // on a worker, its own thread state (start_worker)
  complete(q->handover, std::move(outcome));
  q->handover = Handover{};
  PyGILState_Release(gil);
}

}  // namespace

namespace client_methods {

PyObject* cypher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = bind_cypher(self, "Client.cypher()", args, nargs, kwnames);
  if (!call) return nullptr;
  auto r = run_in_session(client_state(self), [&](GraphStore& s) { return run_query(s, *call); });
  if (!r) return errors::raise(r.error());
  return make_query_result(std::move(*r)).release();
}

PyObject* acypher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto call = bind_cypher(self, "Client.acypher()", args, nargs, kwnames);
  if (!call) return nullptr;
  auto q = std::make_shared<AsyncQuery>();
  q->call = std::move(*call);
  q->place = std::make_shared<LinePlace>(LinePlace{q->call.session, 0});

  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return errors::add_note_to_pending(PyExc_RuntimeError, errors::kNoRunningLoopNote);
  Handover& h = q->handover;
  h.future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!h.future) return nullptr;
  h.context = PyRef::steal(PyContext_CopyCurrent());
  h.call_soon = PyRef::steal(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
  h.is_closed = PyRef::steal(PyObject_GetAttrString(loop.get(), "is_closed"));
  h.deliver = PyRef::steal(PyCFunction_New(&kDeliver, nullptr));
  h.keywords = PyRef::steal(Py_BuildValue("(s)", "context"));
  h.memory_error = PyRef::steal(PyObject_CallNoArgs(PyExc_MemoryError));
  if (!h.context || !h.call_soon || !h.is_closed || !h.deliver || !h.keywords || !h.memory_error) return nullptr;
  auto* place = new std::shared_ptr<LinePlace>(q->place);
  PyRef capsule = PyRef::steal(PyCapsule_New(place, "velkor.LinePlace", [](PyObject* c) {
    delete static_cast<std::shared_ptr<LinePlace>*>(PyCapsule_GetPointer(c, "velkor.LinePlace"));
  }));
  if (!capsule) {
    delete place;
    return nullptr;
  }
  PyRef on_done = PyRef::steal(PyCFunction_New(&kOnFutureDone, capsule.get()));
  if (!on_done || !PyRef::steal(PyObject_CallMethod(h.future.get(), "add_done_callback", "(O)", on_done.get())))
    return nullptr;

  platform::runtime::WorkerPool* pool = nullptr;
  try {
    pool = enter_in_flight();
  } catch (const std::bad_alloc&) {
    return errors::raise(ExcClass::Memory, errors::kOutOfMemory);
  }
  if (pool == nullptr) return errors::raise(ExcClass::Runtime, kBridgeClosed);
  // No Python code runs from here to the submission, so the line's order is the order in which
  // the pool receives the queries: an earlier place in line is never stuck behind a later one.
  // Memory running out on the way leaves neither a place in line that no worker would take (the
  // client's later calls would wait behind it for good) nor a count that the exit would wait for.
  PyRef future = PyRef::borrow(h.future.get());
  const std::shared_ptr<SessionHandle> session = q->call.session;
  std::optional<uint64_t> ticket;
  try {
    ticket = session->enqueue();
    q->place->ticket = *ticket;
    pool->submit([q = std::move(q)]() mutable {
      run_async(q);
      q.reset();  // the session and the cache go before the exit may proceed
      leave_in_flight();
    });
  } catch (const std::bad_alloc&) {
    if (ticket) session->leave(*ticket);
    leave_in_flight();
    return errors::raise(ExcClass::Memory, errors::kOutOfMemory);
  }
  return future.release();
}

}  // namespace client_methods

bool register_at_exit(PyMethodDef* hook_def) {
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef hook = PyRef::steal(PyCFunction_New(hook_def, nullptr));
  if (!hook) return false;
  return static_cast<bool>(PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "(O)", hook.get())));
}

bool register_acypher_at_exit() { return register_at_exit(&kExitWait); }
}  // namespace velkor::py

// Initialisation of the extension module velkor._lib.
//
// Importing registers the classes and the version and the exit hooks (one waits for the `acypher`
// computations in flight, one stops the sessions' background jobs), and does nothing else: no
// storage is opened, no thread started, no environment variable read. The module is
// made once per process; a second initialisation (another interpreter in the same process) is
// refused, since the classes and the process-wide objects are shared by no one else.
#include "py/src/client.h"
#include "py/src/query_result.h"
#include "platform/runtime/background_job.h"

namespace velkor::py {
namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "Every public name of velkor's native extension; the velkor package re-exports them as velkor.<name>.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* the_module = nullptr;  // kept for the life of the process

// The atexit hook: stops the background jobs of the clients still open, so that none runs while
// the process ends. Runs before the hook that waits for `acypher` (hooks run last registered
// first): a query finishing after it starts no job.
PyObject* stop_background_jobs_at_exit(PyObject*, PyObject*) {
  {
    GilRelease unlocked;
    velkor::platform::runtime::stop_all_background_jobs();
  }
  Py_RETURN_NONE;
}

PyMethodDef kStopBackgroundJobs = {"_stop_background_jobs_at_exit", stop_background_jobs_at_exit, METH_NOARGS,
                                   nullptr};

// The module's attributes, added in this order; the first failure ends initialisation.
bool add_attributes(PyObject* m) {
  struct Entry {
    const char* name;
    PyObject* (*make)();
  };
  static const Entry kClasses[] = {
      {"Client", [] { return reinterpret_cast<PyObject*>(client_type()); }},
      {"QueryResult", [] { return reinterpret_cast<PyObject*>(query_result_type()); }},
  };
  for (const Entry& e : kClasses) {
    PyObject* cls = e.make();
    if (cls == nullptr || PyModule_AddObjectRef(m, e.name, cls) < 0) return false;
  }
  if (PyModule_AddStringConstant(m, "__version__", VELKOR_VERSION) != 0) return false;
  return register_acypher_at_exit() && register_at_exit(&kStopBackgroundJobs);
}

}  // namespace
}  // namespace velkor::py

PyMODINIT_FUNC PyInit__lib() {
  using velkor::py::the_module;
  if (the_module != nullptr) {
    PyErr_SetString(PyExc_ImportError, "velkor._lib may be initialised only once per interpreter process");
    return nullptr;
  }
  PyObject* m = PyModule_Create(&velkor::py::module_def);
  if (m == nullptr) return nullptr;
  if (!velkor::py::add_attributes(m)) {
    Py_DECREF(m);
    return nullptr;
  }
  the_module = Py_NewRef(m);
  return m;
}

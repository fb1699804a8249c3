// Module initialisation of velkor._lib.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// The size of -1 declares that the module keeps no per-module state and does not support
// sub-interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_lib",
    "velkor: an embedded graph database on object storage.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__lib() {
  PyObject* m = PyModule_Create(&module_def);
  if (m == nullptr) return nullptr;
  if (PyModule_AddStringConstant(m, "__version__", VELKOR_VERSION) < 0) {
    // Releases the half-built module; the exception already set reaches the importer.
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}

// Taking the interpreter lock back on a thread that the exiting interpreter may end meanwhile.
#include "py/src/py_ref.h"

#include <cxxabi.h>
#include <unistd.h>

namespace velkor::py {

void restore_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (abi::__forced_unwind&) {
    // The interpreter is ending this thread. Leaving the handler would resume the unwinding
    // (a forced unwinding cannot be stopped), so the thread waits here until the process ends.
    for (;;) pause();
  }
}

}  // namespace velkor::py

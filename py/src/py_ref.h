// Small RAII helpers over the CPython C API: owned references, releasing the interpreter lock
// around blocking work, and a guard for recursive conversions.
//
// Every function of the binding that can fail returns an empty PyRef (or false) with the Python
// exception set; callers pass that on without touching it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace velkor::py {

// One owned (strong) reference, released when the holder goes away.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (possibly null, when the call that made it failed).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }

  PyRef(PyRef&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(o_);
      o_ = std::exchange(other.o_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(o_); }

  PyObject* get() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }
  // Hands the reference to the caller (for returning it to the interpreter).
  PyObject* release() { return std::exchange(o_, nullptr); }

 private:
  explicit PyRef(PyObject* o) : o_(o) {}
  PyObject* o_ = nullptr;
};

// Takes the interpreter lock back for a thread that released it with `PyEval_SaveThread`.
//
// Once the interpreter has begun to finalise, it ends every other thread that asks for the lock
// with `pthread_exit`, which unwinds the thread's stack. Our frames on that stack must not be
// unwound: the unwinding aborts the process when it reaches a destructor (destructors are
// noexcept, GilRelease's among them), and the destructors it ran before would drop Python
// references without the lock. Such a thread stays here instead, for good, holding no lock of
// ours; the process ends around it.
void restore_thread(PyThreadState* state) noexcept;

// Releases the interpreter lock for the holder's scope. Nothing inside may touch a Python object.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { restore_thread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// One level of a recursive conversion, counted against the interpreter's recursion limit, so a
// self-containing or very deeply nested value raises RecursionError instead of exhausting the C
// stack. Check `ok()` right after construction.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  bool ok() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace velkor::py

// The smallest pieces every binding file uses: an owning PyObject reference, the marker for
// "a Python exception is already set", the guard that releases the interpreter lock, and the
// noexcept wrapper that turns whatever a call throws into a Python exception.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace korvante::py {

// Thrown after a Python exception has been set; the entry point then returns NULL.
struct PythonError {};

// Owns one reference to a PyObject (or nothing). Counts only through Py_IncRef / Py_DecRef,
// as the limited API requires.
class OwnedRef {
 public:
  OwnedRef() = default;
  static OwnedRef steal(PyObject* object) { return OwnedRef(object); }
  static OwnedRef borrow(PyObject* object) {
    Py_IncRef(object);
    return OwnedRef(object);
  }

  OwnedRef(OwnedRef&& other) noexcept : object_(other.release()) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      Py_DecRef(object_);
      object_ = other.release();
    }
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { Py_DecRef(object_); }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit OwnedRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Takes over a new reference returned by the C API; NULL means an exception is set.
inline OwnedRef checked(PyObject* new_reference) {
  if (new_reference == nullptr) throw PythonError{};
  return OwnedRef::steal(new_reference);
}

// A status code of the C API: -1 means an exception is set.
inline void check_status(int status) {
  if (status < 0) throw PythonError{};
}

// Releases the interpreter lock for its lifetime. Only plain C++ work may run inside.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;
  ~AllowThreads() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Sets the exception for a C++ exception that escaped a call body.
inline void set_error_from_exception(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const PythonError&) {
    // already set
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    PyErr_Format(PyExc_SystemError, "internal error in _korvante: %s", fault.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error in _korvante");
  }
}

// Runs a body returning OwnedRef and hands its reference to the interpreter; every failure
// becomes a Python exception and NULL.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return nullptr;
  }
}

// The same for slots that report success as 0 and failure as -1.
template <typename Body>
int guarded_status(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    set_error_from_exception(std::current_exception());
    return -1;
  }
}

}  // namespace korvante::py

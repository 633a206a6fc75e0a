// Shared and exclusive access to an object's content, counted atomically because a shared
// holder may release the interpreter lock (a write) while another thread asks for access.
// Requests never wait: a conflict fails at once with RuntimeError.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "exceptions.hpp"

namespace korvante::py {

class AccessCounter {
 public:
  // > 0: that many shared holders; -1: one exclusive holder; 0: free.
  std::atomic<std::intptr_t> state{0};
};

class SharedAccess {
 public:
  explicit SharedAccess(AccessCounter& counter) : counter_(counter) {
    std::intptr_t current = counter_.state.load();
    do {
      if (current < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!counter_.state.compare_exchange_weak(current, current + 1));
  }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;
  ~SharedAccess() { counter_.state.fetch_sub(1); }

 private:
  AccessCounter& counter_;
};

class ExclusiveAccess {
 public:
  explicit ExclusiveAccess(AccessCounter& counter) : counter_(counter) {
    std::intptr_t expected = 0;
    if (!counter_.state.compare_exchange_strong(expected, -1)) {
      raise(PyExc_RuntimeError, "Already borrowed");
    }
  }
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
  ~ExclusiveAccess() { counter_.state.store(0); }

 private:
  AccessCounter& counter_;
};

}  // namespace korvante::py

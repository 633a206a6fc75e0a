// How a read or a write may spread its work over threads. The core starts no thread of its own:
// a caller that wants work done at once hands in a TaskRunner (for example a ThreadPool it owns);
// without one, everything runs on the calling thread, row after row.
#pragma once

#include <cstddef>
#include <functional>

namespace korvante {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Calls task(i) once for every i below count, on the calling thread and on at most threads - 1
  // others at once, and returns when every call has returned. An exception thrown by a task is
  // rethrown here, once every call has finished.
  virtual void run(std::size_t count, std::size_t threads,
                   const std::function<void(std::size_t)>& task) = 0;
};

// Rows per task of a read: large enough that a task's set-up (a few small vectors) is nothing
// beside it, small enough that a network of tens of thousands of rows still splits over a few
// threads. A write takes at least as many, and otherwise a share of the rows per thread (see
// encode_data_record).
inline constexpr std::size_t kDefaultChunkRows = 8192;

struct Parallelism {
  TaskRunner* runner = nullptr;  // null: the calling thread alone
  std::size_t threads = 1;       // at most this many threads at once, the caller's included
  std::size_t chunk_rows = 0;    // rows per task; 0: chosen by the read or the write

  bool parallel() const { return runner != nullptr && threads > 1; }
};

}  // namespace korvante

// A small pool of worker threads that runs the tasks of parallel reads and writes, the calling
// thread taking part. Any number of threads may run jobs on one pool at once; each job uses at
// most the threads it asks for, and a job's tickets that no worker has taken when its caller runs
// out of tasks are withdrawn, so that a busy pool never delays a job beyond what its caller does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "task_runner.hpp"

namespace korvante {

class ThreadPool final : public TaskRunner {
 public:
  // The most workers a pool starts, whatever a caller asks for.
  static constexpr std::size_t kMaxWorkers = 255;

  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Asks the workers to stop and joins them; no job may be running.
  ~ThreadPool() override;

  // Starts workers until the pool has n (at most kMaxWorkers).
  void ensure_workers(std::size_t n);
  std::size_t workers() const;

  void run(std::size_t count, std::size_t threads,
           const std::function<void(std::size_t)>& task) override;

 private:
  struct Job;
  void work(std::stop_token stop);

  mutable std::mutex mutex_;
  std::condition_variable_any wake_;  // a ticket is waiting, or the pool stops
  std::condition_variable finished_;  // a worker has left a job
  std::deque<Job*> tickets_;          // one per worker a job asked for
  std::vector<std::jthread> threads_;
};

}  // namespace korvante

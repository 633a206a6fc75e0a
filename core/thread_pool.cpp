#include "thread_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

namespace korvante {

struct ThreadPool::Job {
  Job(const std::function<void(std::size_t)>& task, std::size_t count) : task(&task), count(count) {}

  const std::function<void(std::size_t)>* task;
  std::size_t count;
  std::atomic<std::size_t> next{0};
  std::size_t helpers = 0;  // workers inside the job; guarded by the pool's mutex
  std::mutex failure_mutex;
  std::exception_ptr failure;

  // Takes tasks until none is left; the first exception is kept and the rest of the tasks skipped.
  void take_tasks() {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      try {
        (*task)(i);
      } catch (...) {
        next.store(count, std::memory_order_relaxed);
        const std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  }
};

ThreadPool::~ThreadPool() {
  for (std::jthread& thread : threads_) thread.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

void ThreadPool::ensure_workers(std::size_t n) {
  const std::lock_guard lock(mutex_);
  n = std::min(n, kMaxWorkers);
  while (threads_.size() < n) {
    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

std::size_t ThreadPool::workers() const {
  const std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::run(std::size_t count, std::size_t threads,
                     const std::function<void(std::size_t)>& task) {
  if (count <= 1 || threads <= 1) {  // nothing to share: no lock, no worker woken
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  Job job(task, count);
  std::size_t helpers;
  {
    const std::lock_guard lock(mutex_);
    helpers = std::min({threads - 1, count - 1, threads_.size()});
    tickets_.insert(tickets_.end(), helpers, &job);
  }
  if (helpers > 0) wake_.notify_all();
  job.take_tasks();
  {
    std::unique_lock lock(mutex_);
    std::erase(tickets_, &job);
    finished_.wait(lock, [&] { return job.helpers == 0; });
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

void ThreadPool::work(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!wake_.wait(lock, stop, [&] { return !tickets_.empty(); })) return;
    Job* job = tickets_.front();
    tickets_.pop_front();
    ++job->helpers;
    lock.unlock();
    job->take_tasks();
    lock.lock();
    // Notified under the lock: the job's caller, woken, returns only once this worker has
    // released the lock and so no longer touches the job.
    if (--job->helpers == 0) finished_.notify_all();
  }
}

}  // namespace korvante

#include "worker_pool.hpp"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "thread_pool.hpp"

namespace korvante::py {
namespace {

std::mutex pool_mutex;  // guards the three below
ThreadPool* pool = nullptr;
pid_t pool_pid = 0;
// Pools made before a fork: their threads do not exist in the child, and their locks may have
// been held when it forked, so they are never touched (nor destroyed, which would join threads
// that are not there) again. They stay reachable here.
std::vector<ThreadPool*> abandoned;

// No other thread can hold pool_mutex while a thread forks, so the child finds it free.
void lock_pool() { pool_mutex.lock(); }
void unlock_pool() { pool_mutex.unlock(); }

// The pool is never destroyed: at the interpreter's exit its workers sleep and go with the
// process.
ThreadPool& pool_with(std::size_t workers) {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] { ::pthread_atfork(lock_pool, unlock_pool, unlock_pool); });
  const std::lock_guard lock(pool_mutex);
  if (pool != nullptr && pool_pid != ::getpid()) {
    abandoned.push_back(pool);
    pool = nullptr;
  }
  if (pool == nullptr) {
    pool = new ThreadPool();
    pool_pid = ::getpid();
  }
  pool->ensure_workers(workers);
  return *pool;
}

}  // namespace

Parallelism parallelism_for(std::optional<std::uint32_t> threads,
                            std::optional<std::uint32_t> chunk_rows) {
  Parallelism parallelism;
  if (chunk_rows && *chunk_rows > 0) parallelism.chunk_rows = *chunk_rows;
  if (threads && *threads > 1) {
    parallelism.threads = *threads;
    parallelism.runner = &pool_with(*threads - 1);
  }
  return parallelism;
}

}  // namespace korvante::py

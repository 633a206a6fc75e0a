// The package's worker threads for parallel reads and writes: one pool, started on the first
// call that asks for more than one thread (never at import), grown to the most threads any call
// has asked for, and started afresh in a process forked after it was made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "task_runner.hpp"

namespace korvante::py {

// How a call with threads (None: one) and chunk_rows (None: the core's default) runs; takes the
// pool, making or growing it, when threads is more than one. Call without the interpreter lock
// held or with it: it never runs Python code.
Parallelism parallelism_for(std::optional<std::uint32_t> threads,
                            std::optional<std::uint32_t> chunk_rows);

}  // namespace korvante::py

// Running a reader over a file or over bytes with the interpreter lock released, and turning
// its result back into a value or a raised exception once the lock is held again.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "byte_source.hpp"
#include "exceptions.hpp"
#include "owned_ref.hpp"
#include "result.hpp"

namespace korvante::py {

// Opens the file read-only and runs read(source) without the lock; the file is closed before
// the lock is taken again.
template <typename T, typename Read>
Result<T> read_file_unlocked(const std::string& path, Read&& read) {
  AllowThreads unlocked;
  Result<ByteSource> source = ByteSource::open_file(path);
  if (!source.ok()) return Result<T>(source.take_error());
  return read(source.value());
}

// Runs read(source) without the lock over bytes that the caller keeps alive and unchanged
// (the content of an immutable bytes object it holds).
template <typename T, typename Read>
Result<T> read_bytes_unlocked(std::span<const std::uint8_t> bytes, Read&& read) {
  AllowThreads unlocked;
  ByteSource source = ByteSource::from_view(bytes);
  return read(source);
}

// The value of a successful result; otherwise its error raised as the module's exception.
template <typename T>
T value_or_raise(Result<T>&& result) {
  if (!result.ok()) raise_network_error(result.error());
  return std::move(result).value();
}

}  // namespace korvante::py

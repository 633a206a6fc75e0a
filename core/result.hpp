// Result<T>: a value or a NetworkError held by one heap pointer, so the success path carries
// nothing beyond that pointer. Status is the value-less form.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <utility>

#include "error.hpp"

namespace korvante {

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(NetworkError error) : error_(std::make_unique<NetworkError>(std::move(error))) {}
  explicit Status(std::unique_ptr<NetworkError> error) : error_(std::move(error)) {}

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const NetworkError& error() const { return *error_; }
  NetworkError& error() { return *error_; }
  std::unique_ptr<NetworkError> take_error() { return std::move(error_); }

 private:
  std::unique_ptr<NetworkError> error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(NetworkError error) : error_(std::make_unique<NetworkError>(std::move(error))) {}
  Result(Status status) : error_(status.take_error()) { assert(error_); }
  explicit Result(std::unique_ptr<NetworkError> error) : error_(std::move(error)) {}

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const NetworkError& error() const { return *error_; }
  NetworkError& error() { return *error_; }
  std::unique_ptr<NetworkError> take_error() { return std::move(error_); }
  Status status() && { return Status(std::move(error_)); }

 private:
  std::optional<T> value_;
  std::unique_ptr<NetworkError> error_;
};

}  // namespace korvante

#define KORV_CONCAT_INNER(a, b) a##b
#define KORV_CONCAT(a, b) KORV_CONCAT_INNER(a, b)

// Returns the error of a failed Status or Result from the enclosing function.
#define KORV_TRY(expr)                                                     \
  do {                                                                     \
    auto&& korv_try_result_ = (expr);                                      \
    if (!korv_try_result_.ok()) return ::korvante::Status(korv_try_result_.take_error()); \
  } while (0)

#define KORV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)            \
  auto tmp = (expr);                                          \
  if (!tmp.ok()) return ::korvante::Status(tmp.take_error()); \
  lhs = std::move(tmp).value()

// Declares or assigns lhs from a successful Result, else returns its error.
#define KORV_ASSIGN_OR_RETURN(lhs, expr) \
  KORV_ASSIGN_OR_RETURN_IMPL(KORV_CONCAT(korv_result_, __LINE__), lhs, expr)

#pragma once
// Failures of the self-update component: a sentence for the person and, when
// the file system is to blame, the system's reason.
#include <expected>
#include <optional>
#include <string>

#include "base/file.hpp"

namespace tavik::update {

struct UpdateError {
  std::string message;
  std::optional<base::IoError> cause;

  // The message, then ": " and the cause when there is one.
  std::string display() const { return cause ? message + ": " + cause->display() : message; }
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

}  // namespace tavik::update

#pragma once
// The one failure of the visual checker: a single sentence for the author of
// the script, shown unchanged.

#include <expected>
#include <string>
#include <utility>

namespace tavik::visual {

struct VisualError {
  std::string message;

  const std::string& display() const { return message; }
};

template <class T>
using VisualResult = std::expected<T, VisualError>;

inline std::unexpected<VisualError> visual_error(std::string message) {
  return std::unexpected(VisualError{std::move(message)});
}

}  // namespace tavik::visual

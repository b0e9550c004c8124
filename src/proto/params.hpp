#pragma once
// Reading a method's parameter record from a request's params.
//
// Every method that takes arguments reads them, before it does anything
// else, into its own record declared through the JSON facility:
//
//   auto p = proto::read_params<ChatParams>(*call.params);
//   if (!p) return bad_params(p.error().display());   // "missing field `chatId`"
//
// An object is read by key (exact, case-sensitive keys; keys of no field are
// skipped unread; a key given twice, or a field given under its key and its
// alias, is refused), an array by position, anything else is refused as
// "invalid type: <found>, expected struct <Name>". The failure is the
// reader's text alone: no position, no path into nested records; the caller
// adds its own wording.
#include <expected>
#include <string>

#include "json/json.hpp"

namespace tavik::proto {

struct ParamsError {
  std::string message;  // "invalid length 0, expected struct ChatParams with 1 element"

  const std::string& display() const noexcept { return message; }
  friend bool operator==(const ParamsError&, const ParamsError&) = default;
};

template <class T>
using ParamsResult = std::expected<T, ParamsError>;

namespace detail {
ParamsError params_error(json::Error error);
}

// Reads a parameter record from the request's parsed params (null when the
// request had none). Either the whole record or the first failure.
template <class T>
[[nodiscard]] ParamsResult<T> read_params(const json::Node& params) {
  auto read = json::read_value<T>(params);
  if (!read) return std::unexpected(detail::params_error(std::move(read).error()));
  return std::move(*read);
}

template <class T>
[[nodiscard]] ParamsResult<T> read_params(const json::Value& params) {
  return read_params<T>(*params);
}

}  // namespace tavik::proto

#pragma once
// The failure that the command line layer and the process entry carry to the
// exit: a message for the person and the chain of underlying causes,
// outermost first.
#include <expected>

#include "base/result.hpp"
#include <string>
#include <vector>

namespace tavik::cli {

struct Failure {
  std::string message;
  std::vector<std::string> causes;

  // The message alone.
  std::string display() const { return message; }

  // A new failure whose cause chain starts with this one: used where a step
  // adds what it was doing ("running systemctl") to a lower-level error.
  Failure context(std::string outer) const;
};

template <class T>
using CliResult = std::expected<T, Failure>;

// What the process writes to standard error before it exits with status 1:
//   Error: <message>
// and, when there are causes, a blank line, "Caused by:" and one line per
// cause: indented by four spaces when there is one, numbered from 0 in five
// right-aligned columns when there are more. Ends with a line feed.
std::string error_report(const Failure& failure);

}  // namespace tavik::cli

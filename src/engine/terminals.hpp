#pragma once
// The person's terminal sessions. None can be opened yet.

#include <memory>

namespace tavik::engine {

class Terminals {
 public:
  static std::shared_ptr<Terminals> create() { return std::shared_ptr<Terminals>(new Terminals()); }
  bool any_open() const { return false; }
  // Ends every terminal session.
  void shutdown() {}

 private:
  Terminals() = default;
};

}  // namespace tavik::engine

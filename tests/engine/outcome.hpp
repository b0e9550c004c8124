#pragma once
// An engine result as tests compare it: "ok", or the error's text.
#include <string>

#include "engine/core/error.hpp"

namespace tavik::testing {

template <class T>
std::string outcome(const engine::EngineResult<T>& result) {
  return result ? "ok" : result.error().display();
}

}  // namespace tavik::testing

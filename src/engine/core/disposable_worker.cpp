#include "engine/core/disposable_worker.hpp"

#include <pthread.h>

namespace tavik::engine {

void name_this_thread(std::string_view name) {
  // The kernel keeps 15 characters.
  const std::string shown(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), shown.c_str());
}

}  // namespace tavik::engine

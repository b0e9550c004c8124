#include "engine/runtime.hpp"

#include <system_error>
#include <thread>

namespace tavik::engine {

EngineResult<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  // Blocking calls are short store writes and bounded waits; a handful of
  // threads keeps several of them going without starving anything.
  constexpr std::size_t kBlockingThreads = 4;
  // The pools start their threads in their constructors, which report a
  // system out of threads by throwing; that is a failure of the command.
  try {
    return std::unique_ptr<Runtime>(new Runtime(workers, kBlockingThreads));
  } catch (const std::system_error& e) {
    return std::unexpected(EngineError(base::io_error_from_errno("start the threads of", "the runtime", e.code().value())));
  }
}

Runtime::~Runtime() {
  workers_.stop();
  blocking_.stop();
  workers_.join();
  blocking_.join();
}

}  // namespace tavik::engine

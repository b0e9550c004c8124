#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace tavik::testing {
namespace {

namespace fs = std::filesystem;

// What a test leaves working in its folder as the folder goes (a store
// that closes its journal files late, a child that cleans up after itself
// or still writes) takes entries away or adds some meanwhile: the folder
// still goes whole. Each round races the two once.
TEST(TempDir, GoesWholeWhileSomethingElseWorksInIt) {
  constexpr int kRounds = 10, kFiles = 1000;
  struct Case {
    const char* what;
    std::function<void(const fs::path& store)> work;
  };
  const Case cases[] = {
      {"takes its entries away",
       [](const fs::path& store) {
         // In the order the folder lists them, as the removal itself goes.
         std::error_code ec;
         for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec))
           fs::remove(it->path(), ec);
       }},
      {"adds entries",
       [](const fs::path& store) {
         for (int i = 0; i < kFiles; ++i)
           if (!std::ofstream(store / ("new-" + std::to_string(i)))) return;  // the folder has gone
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int round = 0; round < kRounds; ++round) {
      fs::path path;
      std::atomic<bool> going{false};
      std::thread worker;
      {
        TempDir dir;
        path = dir.path();
        fs::create_directories(dir / "store");
        for (int i = 0; i < kFiles; ++i) std::ofstream(dir / "store" / std::to_string(i)) << i;
        worker = std::thread([&going, &c, store = dir / "store"] {
          while (!going.load()) std::this_thread::yield();
          c.work(store);
        });
        going.store(true);
      }
      worker.join();
      EXPECT_FALSE(fs::exists(path)) << "round " << round << " left " << path;
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
}

}  // namespace
}  // namespace tavik::testing

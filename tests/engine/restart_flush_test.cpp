#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "engine/assembly/engine_core.hpp"
#include "engine/assembly/services.hpp"
#include "engine/harness/harness_registry.hpp"
#include "engine/run/restart_flush.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "store/docs_store.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

std::uintmax_t wal_size(const store::DocsStore& store) {
  auto wal = store.path();
  wal += "-wal";
  std::error_code ec;
  auto size = std::filesystem::file_size(wal, ec);
  return ec ? 0 : size;
}

TEST(RestartFlush, PutsTheEnginesDocumentsOnDiskWhileBothHostsLive) {
  testing::TempDir tmp;
  auto profile = EngineProfile::local(tmp.path());
  ASSERT_TRUE(profile) << profile.error().display();
  auto core = EngineCore::assemble(*profile, default_registry(), {.mock_harness = true});
  ASSERT_TRUE(core) << core.error().display();
  const Services& s = (*core)->services();

  // Without the chat documents nothing runs, not even the workspace save.
  flush_before_restart(std::weak_ptr<ChatDocs>(), s.workspace);
  EXPECT_FALSE(s.docs_store->deltas_closed());
  flush_before_restart(s.chat_docs, std::weak_ptr<WorkspaceHost>());
  EXPECT_FALSE(s.docs_store->deltas_closed());

  // With both, the last writes are whole snapshots and the log is folded
  // into the database; the hook may run again.
  auto hook = restart_flush_hook(s.chat_docs, s.workspace);
  (*hook)();
  EXPECT_TRUE(s.docs_store->deltas_closed());
  EXPECT_FALSE(s.workspace->dirty());
  EXPECT_EQ(wal_size(*s.docs_store), 0u);
  (*hook)();
  EXPECT_EQ(wal_size(*s.docs_store), 0u);
}

}  // namespace
}  // namespace tavik::engine

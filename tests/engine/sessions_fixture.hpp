#pragma once
// A sessions engine for tests, on chat documents stored in a folder of its
// own that lives as long as the fixture.
//
//   TestSessions t({.device_id = "me"});
//   t.engine->runs().insert("c1", std::move(run));

#include <memory>
#include <utility>

#include "engine/chat_docs/chat_docs.hpp"
#include "engine/sessions/sessions.hpp"
#include "store/crdt_codec.hpp"
#include "store/docs_store.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {

struct TestSessions {
  explicit TestSessions(SessionsDeps deps = {}) {
    store = store::DocsStore::open(dir.path(), store::crdt_codec()).value();
    docs = ChatDocs::create({.store = store, .device_id = deps.device_id, .workspace = deps.workspace}).value();
    deps.chat_docs = docs;
    engine = SessionsEngine::create(std::move(deps)).value();
  }

  tavik::testing::TempDir dir;
  std::shared_ptr<store::DocsStore> store;
  std::shared_ptr<ChatDocs> docs;
  std::shared_ptr<SessionsEngine> engine;
};

}  // namespace tavik::engine

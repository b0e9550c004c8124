/*
 * Tests the three text forms of an EngineError: the display line, the one-line debug form and its
 * indented version. Errors from lower layers are wrapped in an EngineError, whose display puts the
 * layer's name before the inner text. debug_pretty takes the debug text and not the error, so it
 * depends on how debug quotes and nests, and the last check runs one into the other.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "engine/core/error.hpp"

namespace tavik::engine {
namespace {

TEST(EngineError, DisplayNamesTheLayerThatFailed) {
  struct Case {
    EngineError error;
    std::string want;
  };
  // Prefixes add up from the outside in: a JSON error inside a journal error gives "journal: ",
  // then "json: ", then the message and its position. EngineError::other adds no prefix, and the
  // SQLite codes do not show.
  const Case cases[] = {
      {EngineError::other("local profile disappeared during creation"), "local profile disappeared during creation"},
      {EngineError(doc::DocError::schema("no messages list")), "doc: schema: no messages list"},
      {EngineError(store::StoreError(store::sqlite::SqliteError{5, 5, "database is locked"})),
       "store: sqlite: database is locked"},
      {EngineError(store::JournalError(json::Error{"EOF while parsing an object", 1, 7})),
       "journal: json: EOF while parsing an object at line 1 column 7"},
      {EngineError(HarnessError::binary_not_found("codex")), "harness: harness binary not found: codex"},
      {EngineError(HarnessError::protocol("bad frame")), "harness: harness protocol error: bad frame"},
      {EngineError(HarnessError::adapter_install("no npm")), "harness: adapter install failed: no npm"},
      {EngineError(HarnessError::model_discovery({"no answer in 10s", harness::CatalogFailureKind::Timeout})),
       "harness: model discovery timeout: no answer in 10s"},
      {EngineError(HarnessError::other("Sign in to use Codex.")), "harness: Sign in to use Codex."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.want);
}

TEST(EngineError, IoShowsTheSystemsMessage) {
  EngineError e(base::io_error_from_errno("read", "/nowhere/file", ENOENT));
  EXPECT_EQ(e.kind(), EngineError::Kind::Io);
  EXPECT_TRUE(e.display().starts_with("io: ")) << e.display();
  // Compared with strerror because the wording belongs to the system and may differ between
  // platforms.
  EXPECT_NE(e.display().find(std::strerror(ENOENT)), std::string::npos) << e.display();
}

TEST(EngineError, DebugFormNamesVariantsAndQuotesText) {
  // The expected text is a raw string, so its \n is a backslash and a letter: the newline is
  // escaped and the form stays on one line.
  EXPECT_EQ(EngineError::other("say \"hi\"\n").debug(), R"(Other("say \"hi\"\n"))");
  EXPECT_EQ(EngineError(HarnessError::model_discovery({"slow", harness::CatalogFailureKind::Timeout})).debug(),
            R"(Harness(ModelDiscovery(CatalogFailure { message: "slow", kind: Timeout })))");
  auto store = EngineError(store::StoreError(store::sqlite::SqliteError{11, 11, "database disk image is malformed"}));
  // Only the opening is compared, which pins the nesting of the variants and leaves the fields
  // after it free.
  EXPECT_TRUE(store.debug().starts_with("Store(Sqlite(")) << store.debug();
  auto journal = EngineError(store::JournalError(base::io_error_from_errno("write", "/j", ENOSPC)));
  EXPECT_TRUE(journal.debug().starts_with("Journal(Io(")) << journal.debug();
}

TEST(EngineError, MultiLineDebugFormPutsEachPayloadOnItsOwnLine) {
  struct Case {
    std::string_view one_line, want;
  };
  // Commas and parentheses within quotes are text and must not break the line, and an escaped
  // quote, as in x\"y, does not end the string. Each level indents by four spaces and each payload
  // ends with a comma; empty parentheses stay as they are.
  constexpr Case kCases[] = {
      {R"x(Other("a, (b)"))x", "Other(\n    \"a, (b)\",\n)"},
      {R"x(Store(Sqlite(SqliteError { code: 5, message: "busy" })))x",
       "Store(\n    Sqlite(\n        SqliteError {\n            code: 5,\n            message: \"busy\",\n"
       "        },\n    ),\n)"},
      {R"x(Harness(Discovery(CatalogFailure { code: "x\"y", message: "m" })))x",
       "Harness(\n    Discovery(\n        CatalogFailure {\n            code: \"x\\\"y\",\n"
       "            message: \"m\",\n        },\n    ),\n)"},
      {"Unit()", "Unit()"},
  };
  for (const auto& c : kCases) EXPECT_EQ(debug_pretty(c.one_line), c.want) << c.one_line;
  EXPECT_EQ(debug_pretty(EngineError::other("no").debug()), "Other(\n    \"no\",\n)");
}

}  // namespace
}  // namespace tavik::engine

// Replays a real editing trace (a paper written character by character)
// into one text, committing after every edit as the session document does.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "crdt/doc.hpp"
#include "support/temp_dir.hpp"

namespace tavik::crdt {
namespace {

std::string gunzip(const std::string& path) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("gzip -dc '" + path + "'").c_str(), "r"), pclose);
  if (!p) return out;
  char buf[1 << 16];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

TEST(CrdtTrace, ReplayEqualsEndContentAndSurvivesSnapshot) {
  const std::string path = (testing::shared_dir() / "bench-data/automerge-paper.json.gz").string();
  // The trace lives beside the repository, not in it; a checkout without it
  // cannot run this test.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no editing trace at " << path;
  std::string json = gunzip(path);
  ASSERT_FALSE(json.empty());
  auto trace = boost::json::parse(json).as_object();
  const auto& txns = trace.at("txns").as_array();

  auto doc = Doc::create();
  auto text = doc.get_text("text");
  for (const auto& txn : txns) {
    for (const auto& patch : txn.at("patches").as_array()) {
      const auto& p = patch.as_array();
      auto pos = static_cast<std::size_t>(p[0].as_int64());
      auto del = static_cast<std::size_t>(p[1].as_int64());
      if (del > 0) {
        ASSERT_TRUE(text.remove(pos, del));
      }
      const auto& ins = p[2].as_string();
      if (!ins.empty()) {
        ASSERT_TRUE(text.insert(pos, std::string_view(ins.data(), ins.size())));
      }
    }
    doc.commit();
  }
  const auto& end = trace.at("endContent").as_string();
  std::string want(end.data(), end.size());
  ASSERT_EQ(text.to_string(), want);
  EXPECT_EQ(text.len_utf8(), want.size());

  auto snap = doc.export_snapshot();
  ASSERT_TRUE(snap);
  auto copy = Doc::create();
  ASSERT_TRUE(copy.import(*snap));
  EXPECT_EQ(copy.get_text("text").to_string(), want);
  EXPECT_EQ(copy.frontiers(), doc.frontiers());

  // Continuing to edit the imported copy and merging back keeps both equal.
  auto t2 = copy.get_text("text");
  ASSERT_TRUE(t2.insert(10, "[copy]"));
  ASSERT_TRUE(text.insert(want.size() > 100 ? 100 : 0, "[orig]"));
  copy.commit();
  doc.commit();
  ASSERT_TRUE(doc.import(*copy.export_updates(doc.version())));
  ASSERT_TRUE(copy.import(*doc.export_updates(copy.version())));
  EXPECT_EQ(doc.get_text("text").to_string(), copy.get_text("text").to_string());
}

}  // namespace
}  // namespace tavik::crdt

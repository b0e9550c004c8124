// The status reports programs print into a terminal, as the tracker reads
// them from the output: accepted and rejected reports, fields skipped,
// reports split across batches, the prompt mark and a full reset, and which
// report a terminal shows.

#include "engine/terminals/program_status.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "json/json.hpp"

namespace tavik::engine {
namespace {

std::string osc(std::string_view payload) { return "\x1b]7501;" + std::string(payload) + "\x07"; }

// The shown report as JSON text, or "none".
std::string shown(const ProgramTracker& t, std::optional<base::Timestamp> cutoff = std::nullopt) {
  auto r = t.report(cutoff);
  return r ? json::to_text(r->first) : "none";
}

TEST(ProgramTracker, ReportsAreReadOrRejected) {
  struct Case {
    std::string payload;
    std::string want;
  };
  const std::string title = base::base64_encode("Build ok");
  const std::vector<Case> cases = {
      {"id=a:state=working:progress=40", R"({"id":"a","state":"working","progress":40})"},
      {"id=a:state=working:progress=101", R"({"id":"a","state":"working"})"},
      {"id=a:state=working:progress=-1", R"({"id":"a","state":"working"})"},
      {"id=a:state=done:progress=40", R"({"id":"a","state":"done"})"},
      {"id=a:state=blocked:kind=question", R"({"id":"a","state":"blocked","kind":"question"})"},
      {"id=a:state=working:kind=question", R"({"id":"a","state":"working"})"},
      {"id=a:state=paused", "none"},
      {"id=a", "none"},
      {"id=a/b/c/d/e/f/g/h/i:state=working", "none"},
      {"id=" + std::string(33, 'x') + ":state=working", "none"},
      {"id=a:state=working:Title=x", R"({"id":"a","state":"working"})"},
      {"id=a:state=working:title=" + title, R"({"id":"a","state":"working","title":"Build ok"})"},
      {"id=a:state=working:title=" + base::base64_encode("two\nlines"), "none"},
      {"id=a:state=working:msg=" + base::base64_encode("x\u202Ey"), R"({"id":"a","state":"working","message":"xy"})"},
      {" id = a : state = error : app=cargo", R"({"id":"a","state":"error","app":"cargo"})"},
      {"state=idle", R"({"id":"","state":"idle"})"},
  };
  for (const Case& c : cases) {
    ProgramTracker t;
    t.feed(osc(c.payload));
    EXPECT_EQ(shown(t), c.want) << c.payload;
  }
}

TEST(ProgramTracker, ChangesSplitsAndTheEndOfACommand) {
  ProgramTracker t;
  const std::string report = osc("id=a:state=working:progress=40");
  EXPECT_TRUE(t.feed(report).changed);
  const auto first = t.report()->second;
  // The same report again changes nothing and keeps its time.
  EXPECT_FALSE(t.feed(report).changed);
  EXPECT_EQ(t.report()->second, first);

  // Split across batches, with the string terminator form.
  ProgramTracker split;
  EXPECT_FALSE(split.feed("text \x1b]7501;id=b:sta").changed);
  EXPECT_TRUE(split.feed("te=done\x1b\\ more").changed);
  EXPECT_EQ(shown(split), R"({"id":"b","state":"done"})");

  // The prompt mark ends the command: working and blocked go, done stays.
  ProgramTracker p;
  p.feed(osc("id=w:state=working") + osc("id=b:state=blocked") + osc("id=d:state=done"));
  EXPECT_EQ(shown(p), R"({"id":"b","state":"blocked"})");
  EXPECT_TRUE(p.feed("\x1b]133;A\x07").changed);
  EXPECT_EQ(p.size(), 1u);
  EXPECT_EQ(shown(p), R"({"id":"d","state":"done"})");
  // A full reset takes everything.
  EXPECT_TRUE(p.feed("\x1b" "c").changed);
  EXPECT_EQ(p.size(), 0u);

  // "clear" takes the id and its children, not a sibling sharing its prefix.
  ProgramTracker c;
  c.feed(osc("id=a:state=working") + osc("id=a/b:state=working") + osc("id=ab:state=working"));
  EXPECT_TRUE(c.feed(osc("id=a:state=clear")).changed);
  EXPECT_EQ(shown(c), R"({"id":"ab","state":"working"})");

  // Detection queries are counted and change nothing.
  ProgramTracker q;
  const auto fed = q.feed("\x1b]7501;?\x07\x1b]7501;?\x1b\\");
  EXPECT_EQ(fed.queries, 2u);
  EXPECT_FALSE(fed.changed);
}

TEST(ProgramTracker, TheShownReportAndItsLimits) {
  ProgramTracker t;
  t.feed(osc("id=a:state=working") + osc("id=b:state=blocked"));
  EXPECT_EQ(shown(t), R"({"id":"b","state":"blocked"})");

  // A child without an app borrows its parent's.
  ProgramTracker app;
  app.feed(osc("id=p:state=idle:app=claude") + osc("id=p/q:state=working"));
  EXPECT_EQ(shown(app), R"({"id":"p/q","state":"working","app":"claude"})");

  // A done report not later than the chat's cut-off is hidden.
  ProgramTracker done;
  done.feed(osc("id=d:state=done"));
  const auto at = done.report()->second;
  EXPECT_EQ(shown(done, at), "none");
  EXPECT_EQ(shown(done, base::Timestamp::from_ms(at.to_ms() - 1)), R"({"id":"d","state":"done"})");

  // The 257th id pushes out the least recently reported one.
  ProgramTracker many;
  for (int i = 0; i < 257; ++i) many.feed(osc("id=p" + std::to_string(i) + ":state=idle"));
  EXPECT_EQ(many.size(), 256u);
  many.feed(osc("id=p0:state=working"));
  EXPECT_EQ(shown(many), R"({"id":"p0","state":"working"})");

  // A sequence longer than the scanner keeps is dropped whole.
  ProgramTracker big;
  big.feed(osc("id=a:state=working:app=" + std::string(5000, 'x')));
  EXPECT_EQ(big.size(), 0u);
}

}  // namespace
}  // namespace tavik::engine

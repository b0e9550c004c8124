#include "harness/approval.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tavik::harness::approval {
namespace {

TEST(Approval, YesNoQuestionShape) {
  auto q = yes_no_question("Approve command", "Run `ls`?");
  EXPECT_TRUE(std::regex_match(q.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << q.id;
  EXPECT_EQ(q.header, "Approve command");
  EXPECT_EQ(q.question, "Run `ls`?");
  EXPECT_EQ(q.options, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_FALSE(q.multi_select);
  EXPECT_FALSE(q.prefill);
  EXPECT_FALSE(q.multiline);
  EXPECT_NE(yes_no_question("h", "q").id, yes_no_question("h", "q").id);
}

TEST(Approval, FileChangeQuestion) {
  auto q = edit("Codex", {"docs/a.md", "docs/b.md"});
  EXPECT_EQ(q.header, "Approve file change");
  EXPECT_EQ(q.question, "Codex wants to modify docs/a.md, docs/b.md. Allow it?");
  EXPECT_EQ(q.options, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(edit("Codex", {}).question, "Codex wants to modify files. Allow it?");
  EXPECT_EQ(edit("Codex", {"only.txt"}).question, "Codex wants to modify only.txt. Allow it?");
}

TEST(Approval, GrantedOnlyByYesToThisQuestion) {
  using Answers = std::optional<std::vector<proto::UserInputAnswer>>;
  struct Case {
    Answers answers;
    bool granted;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {std::vector<proto::UserInputAnswer>{}, false},
      {std::vector<proto::UserInputAnswer>{{"q1", {"Yes"}}}, true},
      {std::vector<proto::UserInputAnswer>{{"q1", {"yEs"}}}, true},
      {std::vector<proto::UserInputAnswer>{{"q1", {"No"}}}, false},
      {std::vector<proto::UserInputAnswer>{{"q1", {}}}, false},
      {std::vector<proto::UserInputAnswer>{{"q1", {" yes"}}}, false},
      {std::vector<proto::UserInputAnswer>{{"q1", {"yes!"}}}, false},
      {std::vector<proto::UserInputAnswer>{{"q2", {"Yes"}}}, false},
      {std::vector<proto::UserInputAnswer>{{"q2", {"Yes"}}, {"q1", {"No", "YES"}}}, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(granted("q1", cases[i].answers), cases[i].granted) << i;
}

}  // namespace
}  // namespace tavik::harness::approval

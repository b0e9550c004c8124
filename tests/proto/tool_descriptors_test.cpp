/*
 * Pins the exact JSON text of the tool list and the project answer, and which tools a caller is
 * offered. The expected strings fix key order, escaping and the use of null, so a reordered field
 * fails here even when the data is equal. Small builders make the records, the functions under
 * test turn them into text or filtered lists, and the lists are also read back and compared with
 * the records they came from.
 */
#include "proto/tool_descriptors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::read;

// A parse failure is recorded with the offending text but does not stop the test. The default
// value returned instead keeps the helper from dereferencing an empty result, so a later
// comparison may fail as a consequence.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// ---------------------------------------------------------------------------
// Tool list
// ---------------------------------------------------------------------------

TEST(ListedTool, WrittenAsAgentsSeeIt) {
  // The schema is written as given: its key order kept, whatever it holds.
  const ListedTool get_chat{
      "get_chat", "Describe a chat.\nOne \"line\" more.",
      parsed(R"({"type":"object","properties":{"chat":{"type":"string"}},"required":["chat"]})")};
  // The description holds a real line break, while the raw literal holds a backslash and an n, so
  // this checks escaping too. The adjacent raw strings join into one JSON text with no white space
  // between its parts.
  EXPECT_EQ(
      json::to_text(get_chat),
      R"({"name":"get_chat","description":"Describe a chat.\nOne \"line\" more.",)"
      R"("inputSchema":{"type":"object","properties":{"chat":{"type":"string"}},"required":["chat"]}})");

  // The last entry has an array as its schema: the writer does not insist on an object.
  const std::vector<ListedTool> list = {
      get_chat,
      {"whoami", "", parsed(R"({"type":"object","properties":{}})")},
      {"odd", "d", parsed("[1,null]")},
  };
  EXPECT_EQ(json::to_text(list),
            R"([{"name":"get_chat","description":"Describe a chat.\nOne \"line\" more.",)"
            R"("inputSchema":{"type":"object","properties":{"chat":{"type":"string"}},"required":["chat"]}},)"
            R"({"name":"whoami","description":"","inputSchema":{"type":"object","properties":{}}},)"
            R"({"name":"odd","description":"d","inputSchema":[1,null]}])");
  EXPECT_EQ(json::to_text(std::vector<ListedTool>{}), "[]");

  // Written and read back, the list is the same.
  const json::Value written = json::to_value(list);
  auto back = json::read_value<std::vector<ListedTool>>(*written);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, list);
}

// ---------------------------------------------------------------------------
// list_projects
// ---------------------------------------------------------------------------

Space space(std::string id, std::string device_id, std::string path, std::optional<std::string> name = {},
            bool git = false) {
  Space s;
  s.id = std::move(id);
  s.device_id = std::move(device_id);
  s.path = std::move(path);
  s.name = std::move(name);
  s.git_detected = git;
  return s;
}

Device device(std::string id, std::string name) {
  Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}

TEST(ListProjects, Answer) {
  // Two entries share d1 and the first one wins, so s1 shows Laptop and not Shadowed. D3 is there
  // to be missed by s3, whose device is d3 and which therefore gets a null deviceName.
  const std::vector<Device> devices = {device("d1", "Laptop"), device("d2", ""), device("d1", "Shadowed"),
                                       device("D3", "Other case")};
  // Trailing separators of both kinds are skipped before the last component is taken: /srv/api/
  // gives api, and the path ending in two backslashes gives tool. The path itself is still written
  // unchanged.
  const std::vector<Space> spaces = {
      space("s1", "d1", "/home/me/web", "  Web app ", true),  // a name is given untrimmed
      space("s2", "d2", "/srv/api/", "   "),                  // blank name: the path's last component
      space("s3", "d3", "C:\\code\\tool\\\\"),                // device ids match byte for byte
      space("s4", "d1", "///"),                               // nothing but separators: the whole path
  };
  EXPECT_EQ(
      json::to_text(list_projects_answer(spaces, devices)),
      R"({"projects":[)"
      R"({"id":"s1","name":"  Web app ","path":"/home/me/web","deviceId":"d1","deviceName":"Laptop","git":true},)"
      R"({"id":"s2","name":"api","path":"/srv/api/","deviceId":"d2","deviceName":"","git":false},)"
      R"({"id":"s3","name":"tool","path":"C:\\code\\tool\\\\","deviceId":"d3","deviceName":null,"git":false},)"
      R"({"id":"s4","name":"///","path":"///","deviceId":"d1","deviceName":"Laptop","git":false}]})");

  EXPECT_EQ(json::to_text(list_projects_answer({}, devices)), R"({"projects":[]})");
  EXPECT_EQ(json::to_text(list_projects_answer(spaces, {})).find(R"("deviceName":"Laptop")"),
            std::string::npos);

  // The answer reads back to the same entries.
  const ProjectList answer = list_projects_answer(spaces, devices);
  EXPECT_EQ(read<ProjectList>(json::to_text(answer)), answer);
}

}  // namespace
}  // namespace tavik::proto

namespace tavik::proto {
namespace {

// Mixes the three conditional names with lookalikes such as show_images, so a prefix match in the
// filter would show up. Names are collected in the order received, which lets the test check that
// filtering keeps the order.
std::vector<std::string> names_offered(ToolOffer offer) {
  std::vector<ListedTool> all;
  for (const char* name : {"list_chats", "show_image", "wait_on_background", "show_visual", "show_images",
                           "wait_on_background_tasks", "run_command"})
    all.push_back(ListedTool{name, "", json::Value()});
  std::vector<std::string> names;
  for (const ListedTool& tool : offered_tools(all, offer)) names.push_back(tool.name);
  return names;
}

TEST(ToolOffer, DependsOnTheCallingChat) {
  // Names that only start like the three are always offered.
  EXPECT_EQ(names_offered({}),
            (std::vector<std::string>{"list_chats", "show_images", "wait_on_background_tasks", "run_command"}));
  // A calling chat alone brings back show_image and show_visual; wait_on_background needs the
  // second flag as well.
  EXPECT_EQ(names_offered({.calling_chat = true, .waits_on_background = false}),
            (std::vector<std::string>{"list_chats", "show_image", "show_visual", "show_images",
                                      "wait_on_background_tasks", "run_command"}));
  EXPECT_EQ(names_offered({.calling_chat = true, .waits_on_background = true}),
            (std::vector<std::string>{"list_chats", "show_image", "wait_on_background", "show_visual", "show_images",
                                      "wait_on_background_tasks", "run_command"}));
  // The capital S makes this a different name, so even the default offer, which drops show_image,
  // lets it through.
  EXPECT_TRUE(tool_offered(ListedTool{"Show_image", "", json::Value()}, {}));  // names compare exactly
}

}  // namespace
}  // namespace tavik::proto

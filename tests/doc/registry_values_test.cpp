/*
 * Checks how pending batches are written as JSON, how named string fields are picked from a value,
 * and what a registry shows after local ops and space upserts. The helpers build field maps, row
 * ops and spaces; the registry tests put these into a fresh registry of device d1 and then read
 * its rows or spaces back. Stamps are written by hand where one op must beat another.
 */
#include "doc/registry_values.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/hash.hpp"

namespace tavik::doc {
namespace {

// The text must be valid JSON, since the result is dereferenced unchecked.
json::Value parse(std::string_view text) {
  return *json::parse(text);
}

FieldMap fields_of(std::string_view object) {
  FieldMap out;
  json::Value v = parse(object);
  // Values are copied because the parsed value they sit in ends with this function.
  for (const json::Member& m : v->members())
    out.emplace(std::string(m.name()), json::Value::copy_of(m.value));
  return out;
}

RowOp op(std::string kind, std::string id, OpKind what, std::string_view set, std::string hlc) {
  RowOp o;
  o.kind = std::move(kind);
  o.id = std::move(id);
  o.op = what;
  // A delete leaves the set absent, so its text argument is not even parsed.
  if (what != OpKind::Delete) o.set = fields_of(set);
  o.hlc = std::move(hlc);
  return o;
}

TEST(PendingBatchForm, WritesBatchAndOps) {
  std::string out;
  json::Writer w(out);
  // The batch's last member is true here and false below, and neither output shows it.
  write_pending_batch(PendingBatch{"b-1", {}, true}, w);
  EXPECT_EQ(out, R"({"batch":"b-1","ops":[]})");

  out.clear();
  json::Writer w2(out);
  PendingBatch batch{"b-2", {op("spaces", "s1", OpKind::Delete, "", "0000000000001-000000-d1")}, false};
  write_pending_batch(batch, w2);
  EXPECT_EQ(
      out,
      R"({"batch":"b-2","ops":[{"kind":"spaces","id":"s1","op":"delete","hlc":"0000000000001-000000-d1"}]})");
}

TEST(PickStringFields, TrimsAndSkips) {
  constexpr std::string_view kKeys[] = {"model", "modelId", "model_id", "subagent_model", "subagent_type"};
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"subagent_type":"  explorer ","model":"gpt","other":"x"})",
       R"({"model":"gpt","subagent_type":"explorer"})"},
      {R"({"model":5,"modelId":"   ","model_id":"\u2003m\n"})", R"({"model_id":"m"})"},
      {R"({})", R"({})"},
      {R"(["model"])", R"({})"},
      {R"("model")", R"({})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::to_text(*pick_string_fields(kKeys, *parse(c.input))), c.want) << c.input;
}

std::vector<std::string> row_ids(std::vector<RegistryRow> rows) {
  std::vector<std::string> ids;
  for (const RegistryRow& r : rows) ids.push_back(r.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(RowValueHelpers, TableRowsApplyPendingOps) {
  auto reg = RegistryDoc::create("d1");
  reg.commit_local_ops({op("devices", "x", OpKind::Upsert, R"({"name":"x"})", "0000000000001-000000-d1"),
                        op("devices", "y", OpKind::Upsert, R"({"name":"y"})", "0000000000002-000000-d1"),
                        op("spaces", "s", OpKind::Upsert, R"({"id":"s"})", "0000000000003-000000-d1")});
  // Stamp 4 is later than y's upsert at stamp 2, so the delete wins and x alone is left.
  reg.commit_local_ops({op("devices", "y", OpKind::Delete, "", "0000000000004-000000-d1")});
  ASSERT_FALSE(reg.pending().empty());
  EXPECT_EQ(row_ids(reg.table_rows("devices")), std::vector<std::string>{"x"});
  EXPECT_TRUE(reg.table_rows("chats").empty());
}

proto::Space space(std::string id, std::optional<std::string> repository) {
  proto::Space s;
  s.id = std::move(id);
  s.device_id = "d1";
  // Reads s.id, as id was moved from above.
  s.path = "/work/" + s.id;
  s.repository_id = std::move(repository);
  return s;
}

TEST(RowValueHelpers, SpacesComeInIdOrderAndLocalRepositoriesGetNoLook) {
  auto reg = RegistryDoc::create("d1");
  reg.upsert_space(space("ab", "github:o/r"));
  reg.upsert_space(space("b", "local:/work/b"));
  reg.upsert_space(space("a", "github:o/r"));
  reg.upsert_space(space("c", ""));
  auto spaces = reg.spaces_with_looks();
  std::vector<std::string> ids;
  for (const proto::Space& s : spaces) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b", "c"}));
  EXPECT_EQ(spaces[2], space("b", "local:/work/b"));
  EXPECT_EQ(spaces[3].icon, std::nullopt);
}

TEST(RowValueHelpers, SpacesOfOneRepositoryShareItsLook) {
  auto reg = RegistryDoc::create("d1");
  reg.upsert_space(space("ab", "github:o/r"));
  reg.upsert_space(space("a", "github:o/r"));
  reg.upsert_space(space("z", "github:o/other"));
  // Looks are keyed by the hash of the repository id, so one row serves both a and ab.
  reg.commit_local_ops({op("repositoryLooks", base::sha256_hex("github:o/r"), OpKind::Upsert,
                           R"({"name":"Shared"})", "9999999999999-000000-d1")});
  auto spaces = reg.spaces_with_looks();
  ASSERT_EQ(spaces.size(), 3u);
  EXPECT_EQ(spaces[0].name, "Shared");
  EXPECT_EQ(spaces[1].name, "Shared");
  EXPECT_EQ(spaces[2].name, std::nullopt);
}

}  // namespace
}  // namespace tavik::doc

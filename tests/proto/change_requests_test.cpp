/*
 * Tests the JSON reading and writing of the change request records: the enumerations, the strict
 * list item with its page, and the more lenient detail record with its threads, comments and
 * files. The tests hand JSON text to shared helpers, which give back the record, its rewritten
 * text or the message of a failed read, and compare that with an exact expectation. A list item
 * has twelve required keys, so its cases start from one minimal object that two local helpers
 * alter by a key. Detail records start from empty forms instead, since a missing key there takes a
 * default. Messages are compared in full, so rewording one or reordering a record's fields breaks
 * cases here.
 */
#include "proto/change_requests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::read_error;
using testing::rewrite;

// The twelve keys a list item requires, and nothing else.
constexpr std::string_view kRequiredOnly =
    R"({"provider":"github","repository":"o/r","number":12,"title":"Fix","url":"https://github.com/o/r/pull/12",)"
    R"("state":"open","isDraft":false,"additions":3,"deletions":1,"mergeability":"mergeable",)"
    R"("createdAt":"2025-03-01T09:30:00Z","updatedAt":"2025-03-02T10:00:00.250Z"})";

// `kRequiredOnly` with `key` set to the JSON `value` (added at the end, or
// replacing the key's value).
std::string item_with(std::string_view key, std::string_view value) {
  // The value goes in as raw JSON, so the caller supplies the quotes of a string. It may also
  // carry more than one member: the duplicate key case passes a value followed by a second
  // `provider`.
  std::string text(kRequiredOnly);
  // Searching for the name with its quotes and colon keeps a short key such as `state` from
  // matching inside a value or a longer key.
  const std::string quoted = "\"" + std::string(key) + "\":";
  if (auto at = text.find(quoted); at != std::string::npos) {
    const auto begin = at + quoted.size();
    // A number or boolean ends before the next comma or closing brace, so for `number` the span
    // replaced is just 12.
    auto end = text.find_first_of(",}", begin);
    // A string ends after its closing quote instead, so a comma or brace inside it would not cut
    // the span short. The first quote after the opening one is taken as the end, which holds
    // because no string in the constant contains an escaped quote.
    if (text[begin] == '"') end = text.find('"', begin + 1) + 1;
    text.replace(begin, end - begin, value);
  } else {
    // The last character is the closing brace, so the new member lands just before it. The leading
    // comma is right because the constant has members already.
    text.insert(text.size() - 1, "," + quoted + std::string(value));
  }
  return text;
}

// `kRequiredOnly` without `key`.
std::string item_without(std::string_view key) {
  // The key has to be one of the twelve in the constant, because the position found is used
  // directly.
  std::string text(kRequiredOnly);
  const std::string quoted = "\"" + std::string(key) + "\":";
  auto at = text.find(quoted);
  // For a string value the search for the end starts at its closing quote and so passes over
  // punctuation inside it. For other values it starts at the key, whose own text has no comma or
  // brace.
  auto end =
      text.find_first_of(",}", text[at + quoted.size()] == '"' ? text.find('"', at + quoted.size() + 1) : at);
  // The comma after the value goes too, so the neighbours stay separated by exactly one. Without
  // `mergeability`, `createdAt` directly follows `"deletions":1,`.
  if (text[end] == ',') ++end;
  text.erase(at, end - at);
  // The last key has no comma after it, so the one before it is left over. Without this step,
  // removing `updatedAt` would leave `,}` at the end, which is not valid JSON, and the case would
  // no longer test a missing key.
  if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
  return text;
}

// A value is read from its name, or from an object with that name as its single key and null as
// the payload. Names are case-sensitive.
TEST(ChangeRequestEnumerations, ReadNamesExactly) {
  EXPECT_EQ(read<ChangeRequestState>(R"("merged")"), ChangeRequestState::Merged);
  EXPECT_EQ(read<ChangeRequestState>(R"({"closed":null})"), ChangeRequestState::Closed);
  EXPECT_EQ(read<ChangeRequestMergeability>(R"("conflicting")"), ChangeRequestMergeability::Conflicting);
  EXPECT_EQ(read<ChangeRequestReviewDecision>(R"("unknown")"), ChangeRequestReviewDecision::Unknown);
  EXPECT_EQ(read<ChangeRequestFilter>(R"("reviewing")"), ChangeRequestFilter::Reviewing);
  // A CI state this engine does not know reads as unknown, however spelled.
  for (std::string_view name : {R"("")", R"("unknown")", R"("Failed")", R"("exploded")", R"({"later":null})"})
    EXPECT_EQ(read<CiState>(name), CiState::Unknown) << name;
  // A known name must still give its own state, so that the fallback above cannot hide a broken
  // name table.
  EXPECT_EQ(read<CiState>(R"("failed")"), CiState::Failed);

  // The rows cover an unknown name, JSON of the wrong type, an object with no key or two keys, and
  // a payload. `{"open":1}` names a valid state but fails because a state carries no data.
  constexpr Case kStates[] = {
      {R"("Open")", "unknown variant `Open`, expected one of `open`, `closed`, `merged`"},
      {R"("OPEN")", "unknown variant `OPEN`, expected one of `open`, `closed`, `merged`"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"open":null,"closed":null})", "invalid value: map, expected map with a single key"},
      {R"({"open":1})", "invalid type: integer `1`, expected unit"},
  };
  for (auto [input, want] : kStates) EXPECT_EQ(read_error<ChangeRequestState>(input), want) << input;
  // The message lists the accepted names in order, so adding, renaming or moving a variant changes
  // it. Upper-case spellings are refused here, whereas ChangeRequestDetail keeps them as plain
  // text.
  EXPECT_EQ(read_error<ChangeRequestMergeability>(R"("UNKNOWN")"),
            "unknown variant `UNKNOWN`, expected one of `mergeable`, `conflicting`, `unknown`");
  EXPECT_EQ(
      read_error<ChangeRequestReviewDecision>(R"("REVIEW_REQUIRED")"),
      "unknown variant `REVIEW_REQUIRED`, expected one of `approved`, `changesRequested`, `reviewRequired`, "
      "`unknown`");
  EXPECT_EQ(read_error<ChangeRequestFilter>(R"("mine")"),
            "unknown variant `mine`, expected one of `authored`, `all`, `reviewing`");
  // The fallback to unknown covers names, not types: a CI state given as a list is still an error.
  EXPECT_EQ(read_error<CiState>("[]"), "invalid type: sequence, expected string or map");
  EXPECT_EQ(json::to_text(ChangeRequestReviewDecision::ChangesRequested), R"("changesRequested")");
  EXPECT_EQ(json::to_text(ChangeRequestFilter::Authored), R"("authored")");
}

// Six keys are left out of the input: the author, the head, the CI summary, both viewer flags and
// the review decision. Each has a default, and the writer puts all of them back.
TEST(ChangeRequestListItem, RequiredKeysOnlyTakeTheDefaults) {
  auto item = read<ChangeRequestListItem>(kRequiredOnly);
  // The assertion ends the test on a failed read, since the lines below dereference the result.
  // The reader's own message is shown as the reason.
  ASSERT_TRUE(item) << item.error().display();
  EXPECT_EQ(item->author.login, "");
  EXPECT_EQ(item->head_ref_oid, "");
  EXPECT_EQ(item->ci, (ChangeRequestCi{CiState::Unknown, 0}));
  // The viewer flags are optionals, so this checks that no value is held; a held false would fail.
  // The null in the text below confirms it.
  EXPECT_FALSE(item->viewer_did_author);
  EXPECT_FALSE(item->viewer_review_requested);
  EXPECT_EQ(item->review_decision, ChangeRequestReviewDecision::Unknown);
  // Midnight UTC on 2025-03-01 is 1740787200 seconds after the epoch, and nine and a half hours
  // add 34200, which gives 1740821400.
  EXPECT_EQ(item->created_at, (base::Timestamp{1740821400, 0}));
  // Written whole, in declaration order: the form the store keeps.
  EXPECT_EQ(
      json::to_text(*item),
      R"({"provider":"github","author":{"login":""},"repository":"o/r","headRefOid":"",)"
      R"("ci":{"state":"unknown","totalCount":0},"viewerDidAuthor":null,"viewerReviewRequested":null,)"
      R"("number":12,"title":"Fix","url":"https://github.com/o/r/pull/12","state":"open","isDraft":false,)"
      R"("reviewDecision":"unknown","additions":3,"deletions":1,"mergeability":"mergeable",)"
      R"("createdAt":"2025-03-01T09:30:00Z","updatedAt":"2025-03-02T10:00:00.250Z"})");
}

TEST(ChangeRequestListItem, RoundTrips) {
  // All 18 keys stand in declaration order without spaces, because the text is compared with the
  // writer's output as it is. The value of `deletions` is the largest unsigned 64-bit integer and
  // would be rounded on a detour through a double. Six digits of fraction must survive, and a
  // whole second is written without any.
  constexpr std::string_view kFull =
      R"({"provider":"github","author":{"login":"ana"},"repository":"o/r","headRefOid":"abc",)"
      R"("ci":{"state":"failed","totalCount":3},"viewerDidAuthor":true,"viewerReviewRequested":false,)"
      R"("number":7,"title":"T","url":"u","state":"merged","isDraft":true,"reviewDecision":"approved",)"
      R"("additions":0,"deletions":18446744073709551615,"mergeability":"unknown",)"
      R"("createdAt":"2024-12-31T23:59:59.123456Z","updatedAt":"2025-01-01T00:00:00Z"})";
  EXPECT_EQ(rewrite<ChangeRequestListItem>(kFull), kFull);
  auto item = read<ChangeRequestListItem>(kFull);
  ASSERT_TRUE(item);
  // The line above compares texts; this one compares records, so a value has to survive and not
  // merely print alike.
  EXPECT_EQ(json::read_text<ChangeRequestListItem>(json::to_text(*item)), *item);
  // The array form reads the same values by position.
  EXPECT_EQ(
      read<ChangeRequestListItem>(
          R"(["github",{"login":"ana"},"o/r","abc",{"state":"failed","totalCount":3},true,false,7,"T","u",)"
          R"("merged",true,"approved",0,18446744073709551615,"unknown","2024-12-31T23:59:59.123456Z",)"
          R"("2025-01-01T00:00:00Z"])"),
      *item);
}

TEST(ChangeRequestListItem, ReadsValuesAsGiven) {
  // A blank for the T and an offset east of UTC: the same instant in UTC.
  auto shifted = read<ChangeRequestListItem>(item_with("createdAt", R"("2025-03-01 11:30:00+02:00")"));
  ASSERT_TRUE(shifted) << shifted.error().display();
  // 11:30 at two hours east of UTC is 09:30 UTC, the same 1740821400 seconds as in the unchanged
  // object.
  EXPECT_EQ(shifted->created_at, (base::Timestamp{1740821400, 0}));

  // The base object has no `ci`, so the helper appends it. An empty state reads as unknown,
  // `extra` is skipped and the absent count becomes 0.
  auto ci = read<ChangeRequestListItem>(item_with("ci", R"({"state":"","extra":[1]})"));
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->ci, (ChangeRequestCi{CiState::Unknown, 0}));
  ci = read<ChangeRequestListItem>(item_with("ci", R"({"state":"failed","totalCount":3})"));
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->ci, (ChangeRequestCi{CiState::Failed, 3}));

  // An explicit null reads like an absent key: no value is held, which is not the same as false.
  auto flags = read<ChangeRequestListItem>(item_with("viewerDidAuthor", "null"));
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->viewer_did_author);
  flags = read<ChangeRequestListItem>(item_with("viewerReviewRequested", "true"));
  ASSERT_TRUE(flags);
  // The value is compared with true because an optional that holds false would also pass a plain
  // truth check.
  EXPECT_EQ(flags->viewer_review_requested, true);
}

// In the array rows the length in the message is the number of elements given: 4 and 11 are too
// few, 19 is one more than the 18 fields. A number with a fraction part is refused even when it is
// whole, so 12.0 does not pass for 12.
TEST(ChangeRequestListItem, ReadFailures) {
  // The rows own their text because the helpers return temporary strings; views of those would
  // dangle once the table is built.
  const std::string kObjects[][2] = {
      {item_without("mergeability"), "missing field `mergeability`"},
      {item_without("updatedAt"), "missing field `updatedAt`"},
      // Of several missing keys, the first in declaration order.
      {R"({"title":"t"})", "missing field `provider`"},
      {item_with("isDraft", "null"), "invalid type: null, expected a boolean"},
      {item_with("reviewDecision", "null"), "invalid type: null, expected string or map"},
      {item_with("reviewDecision", R"("REVIEW_REQUIRED")"),
       "unknown variant `REVIEW_REQUIRED`, expected one of `approved`, `changesRequested`, `reviewRequired`, "
       "`unknown`"},
      {item_with("state", R"("Open")"), "unknown variant `Open`, expected one of `open`, `closed`, `merged`"},
      {item_with("number", "-1"), "invalid value: integer `-1`, expected u64"},
      {item_with("number", "12.0"), "invalid type: floating point `12.0`, expected u64"},
      {item_with("author", "null"), "invalid type: null, expected struct ChangeRequestActor"},
      {item_with("ci", R"({"state":5})"), "invalid type: integer `5`, expected string or map"},
      {item_with("createdAt", R"("2025-03-01")"), "premature end of input"},
      {item_with("createdAt", R"("2025-03-01T09:30:00Zjunk")"), "trailing input"},
      {item_with("createdAt", R"("2025-02-30T09:30:00Z")"), "input is out of range"},
      {item_with("createdAt", "1740821400"),
       "invalid type: integer `1740821400`, expected an RFC 3339 formatted date and time string"},
      {item_with("provider", R"("github","provider":"gitlab")"), "duplicate field `provider`"},
      {"[]", "invalid length 0, expected struct ChangeRequestListItem with 18 elements"},
      // The defaulted and optional keys before `number` may be left off.
      {R"(["github",{"login":"a"},"o/r","abc"])",
       "invalid length 4, expected struct ChangeRequestListItem with 18 elements"},
      {R"(["github",{"login":"a"},"o/r","abc",{},null,null,1,"t","u","open"])",
       "invalid length 11, expected struct ChangeRequestListItem with 18 elements"},
      {R"(["github",{},"o/r","",{},null,null,1,"t","u","open",false,"unknown",0,0,"unknown",)"
       R"("2025-03-01T09:30:00Z","2025-03-01T09:30:00Z",null])",
       "invalid length 19, expected fewer elements in array"},
      {R"("github")", "invalid type: string \"github\", expected struct ChangeRequestListItem"},
  };
  for (const auto& [input, want] : kObjects)
    EXPECT_EQ(read_error<ChangeRequestListItem>(input), want) << input;
}

// A page requires no key, so an empty object and an empty array both give the default page.
TEST(ChangeRequestPage, ReadsAndWrites) {
  for (std::string_view empty : {"{}", "[]"}) {
    auto page = read<ChangeRequestPage>(empty);
    ASSERT_TRUE(page) << empty;
    EXPECT_EQ(*page, ChangeRequestPage{});
  }
  // Without a fetch time the page has three keys; the cursor and the count
  // are written as null when none.
  EXPECT_EQ(json::to_text(ChangeRequestPage{}), R"({"items":[],"nextCursor":null,"totalCount":null})");

  // The total is 40 although the page holds one item, so the count is read as given and not
  // checked against the list. The fetch time has an offset, which the written text below must no
  // longer show.
  const std::string kPage =
      R"({"items":[)" + std::string(kRequiredOnly) +
      R"(],"nextCursor":"Y3I6MQ==","totalCount":40,"fetchedAt":"2025-03-01T09:30:00+01:00"})";
  auto page = read<ChangeRequestPage>(kPage);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].number, 12u);
  EXPECT_EQ(page->total_count, 40u);
  const std::string written = json::to_text(*page);
  // The item is written with its defaults filled in, so only the part after the list is compared.
  // The item contains no array, which makes the first `],` the end of `items`. 09:30 at one hour
  // east becomes 08:30 UTC.
  EXPECT_EQ(written.substr(written.find("],")),
            R"(],"nextCursor":"Y3I6MQ==","totalCount":40,"fetchedAt":"2025-03-01T08:30:00Z"})");
  EXPECT_EQ(read<ChangeRequestPage>(written), *page);

  // The page itself may be empty, but an empty item inside it still fails on its first required
  // key. A page has four fields, so the fifth null is one too many.
  constexpr Case kFailures[] = {
      {R"({"items":null})", "invalid type: null, expected a sequence"},
      {R"({"items":[{}]})", "missing field `provider`"},
      {R"({"totalCount":-2})", "invalid value: integer `-2`, expected u64"},
      {R"({"fetchedAt":"yesterday"})", "input contains invalid characters"},
      {R"([[],null,null,null,null])", "invalid length 5, expected fewer elements in array"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<ChangeRequestPage>(input), want) << input;
}

// Every field of a detail record has a default. That makes the short array below valid, where a
// list item of the same length would be refused.
TEST(ChangeRequestDetail, EmptyFormsReadAsTheDefaults) {
  for (std::string_view empty : {"{}", "[]"}) {
    auto detail = read<ChangeRequestDetail>(empty);
    ASSERT_TRUE(detail) << empty;
    EXPECT_EQ(*detail, ChangeRequestDetail{});
    // Threads not yet fetched are distinct from an empty list of threads, which is why this field
    // is optional while `comments` and `files` are plain lists.
    EXPECT_FALSE(detail->review_threads);
    EXPECT_FALSE(detail->viewer_login);
  }
  // 23 keys: no `viewerLogin` when none; the threads not yet fetched as null.
  EXPECT_EQ(
      json::to_text(ChangeRequestDetail{}),
      R"({"title":"","body":"","url":"","number":0,"author":{"login":""},"baseRefName":"","baseRefOid":"",)"
      R"("headRefName":"","headRefOid":"","ci":{"state":"unknown","totalCount":0},"viewerDidAuthor":null,)"
      R"("viewerReviewRequested":null,"state":"","isDraft":false,"reviewDecision":"","mergeable":"",)"
      R"("additions":0,"deletions":0,"comments":[],"reviews":[],"reviewThreads":null,"files":[],)"
      R"("statusCheckRollup":[]})");
  // A short array gives its first fields and the defaults of the rest.
  auto short_array = read<ChangeRequestDetail>(R"(["Title","Body","u"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->url, "u");
  EXPECT_EQ(short_array->number, 0u);
}

TEST(ChangeRequestDetail, ReadsGitHubOutputAndRoundTrips) {
  // GitHub's own texts stay unchanged; unknown members are skipped.
  auto detail = read<ChangeRequestDetail>(
      R"({"title":"T","number":5,"author":{"login":"ana","is_bot":false},"state":"OPEN","reviewDecision":"",)"
      R"("mergeable":"CONFLICTING","isDraft":true,"labels":[{"name":"x"}],)"
      R"("comments":[{"id":"C1","author":{"login":"bo"},"body":"hi","createdAt":"2025-03-01T09:30:00Z"}],)"
      R"("files":[{"path":"a.cpp","additions":2,"deletions":1}],)"
      R"("statusCheckRollup":[{"__typename":"CheckRun","name":"build","status":"COMPLETED",)"
      R"("conclusion":"SUCCESS","detailsUrl":"https://ci/1","startedAt":"x"},)"
      R"({"__typename":"StatusContext","context":"ci/legacy","state":"PENDING","targetUrl":"https://ci/2"}]})");
  ASSERT_TRUE(detail) << detail.error().display();
  // These fields are strings and not the enumerations of the list item, so upper case and the
  // empty decision pass through unchanged.
  EXPECT_EQ(detail->state, "OPEN");
  EXPECT_EQ(detail->review_decision, "");
  EXPECT_EQ(detail->mergeable, "CONFLICTING");
  ASSERT_EQ(detail->comments.size(), 1u);
  EXPECT_FALSE(detail->comments[0].reply_to);
  EXPECT_EQ(detail->comments[0].created_at, "2025-03-01T09:30:00Z");
  // Both kinds of check are read into one type. A member that its kind does not send stays empty,
  // as `name` does for the second entry.
  ASSERT_EQ(detail->status_check_rollup.size(), 2u);
  EXPECT_EQ(detail->status_check_rollup[0].details_url, "https://ci/1");
  EXPECT_EQ(detail->status_check_rollup[1].context, "ci/legacy");
  EXPECT_EQ(detail->status_check_rollup[1].name, "");

  // Filled in after the output was read: threads, viewer flags and login.
  ChangeRequestDetail full = *detail;
  // A held false has to be written as `false`, while the other viewer flag stays unset and is
  // written as null. The check on the text below looks at both side by side.
  full.viewer_did_author = false;
  full.viewer_login = "ana";
  // The summary is derived from the two checks just read, so `ci` need not be part of the input.
  full.ci = ChangeRequestCi::from_checks(full.status_check_rollup);
  ChangeRequestReviewThread thread;
  thread.id = "PRRT_1";
  thread.path = "a.cpp";
  thread.line = 4;
  thread.diff_side = "RIGHT";
  ChangeRequestComment reply;
  reply.id = "C2";
  reply.reply_to = ChangeRequestCommentReference{"C1"};
  reply.viewer_did_author = true;
  thread.comments.push_back(reply);
  // Creating the list first turns the field from null into an array, then the thread is added to
  // it.
  full.review_threads.emplace().push_back(thread);
  const std::string text = json::to_text(full);
  EXPECT_NE(text.find(R"("viewerDidAuthor":false,"viewerReviewRequested":null,)"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          R"("reviewThreads":[{"id":"PRRT_1","isResolved":false,"isOutdated":false,"path":"a.cpp",)"
          R"("line":4,"startLine":null,"originalLine":null,"originalStartLine":null,"diffSide":"RIGHT",)"
          R"("startDiffSide":null,"comments":[{"id":"C2","url":"","replyTo":{"id":"C1"},)"
          R"("viewerDidAuthor":true,"author":{"login":""},"body":"","state":"","createdAt":"",)"
          R"("submittedAt":""}]}])"),
      std::string::npos)
      << text;
  // The login is the last field and has a key only when it is set, so it must close the object.
  EXPECT_TRUE(text.ends_with(R"("viewerLogin":"ana"})")) << text;
  EXPECT_EQ(read<ChangeRequestDetail>(text), full);
}

TEST(ChangeRequestDetail, ReadFailures) {
  // A default stands in for an absent key, not for null: `"title":null` is refused. The long array
  // has 25 elements, one more than the 23 keys written by default plus `viewerLogin`.
  constexpr Case kFailures[] = {
      {R"({"number":12.0})", "invalid type: floating point `12.0`, expected u64"},
      {R"({"additions":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"state":{"name":"OPEN"}})", "invalid type: map, expected a string"},
      {R"({"comments":[{"author":null}]})", "invalid type: null, expected struct ChangeRequestActor"},
      {R"({"files":[{"path":"a","additions":"2"}]})", "invalid type: string \"2\", expected u64"},
      {R"({"statusCheckRollup":[{"name":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"reviewThreads":[{"comments":null}]})", "invalid type: null, expected a sequence"},
      {R"({"title":"a","title":"b"})", "duplicate field `title`"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {"[\"\",\"\",\"\",0,{},\"\",\"\",\"\",\"\",{},null,null,\"\",false,\"\",\"\",0,0,[],[],null,[],[],null,"
       "0]",
       "invalid length 25, expected fewer elements in array"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<ChangeRequestDetail>(input), want) << input;
}

TEST(ChangeRequestReviewThread, ReadsAGraphQLNode) {
  // Thread nodes keep GitHub's nulls: optional keys read them as none.
  auto thread = read<ChangeRequestReviewThread>(
      R"({"id":"PRRT_1","isResolved":true,"isOutdated":false,"path":"src/a.cpp","line":null,"startLine":null,)"
      R"("originalLine":12,"originalStartLine":10,"diffSide":"LEFT","startDiffSide":null,"comments":[]})");
  ASSERT_TRUE(thread) << thread.error().display();
  EXPECT_TRUE(thread->is_resolved);
  // The line is null in the input while the original lines hold 12 and 10, so each position has to
  // be read on its own.
  EXPECT_FALSE(thread->line);
  EXPECT_FALSE(thread->start_diff_side);
  EXPECT_EQ(thread->original_line, 12u);
  EXPECT_EQ(thread->original_start_line, 10u);

  // Null is refused for `path` and `diffSide`, which are plain strings, though `startDiffSide`
  // accepts it. An optional key still checks the type of a value that is present.
  constexpr Case kFailures[] = {
      {R"({"path":null})", "invalid type: null, expected a string"},
      {R"({"diffSide":null})", "invalid type: null, expected a string"},
      {R"({"line":-3})", "invalid value: integer `-3`, expected u64"},
      {R"({"startDiffSide":7})", "invalid type: integer `7`, expected a string"},
  };
  for (auto [input, want] : kFailures) EXPECT_EQ(read_error<ChangeRequestReviewThread>(input), want) << input;
}

TEST(ChangeRequestComment, AbsentKeysAndWriting) {
  auto comment = read<ChangeRequestComment>(R"({"id":"C1","body":"b"})");
  ASSERT_TRUE(comment);
  EXPECT_EQ(comment->url, "");
  EXPECT_FALSE(comment->reply_to);
  EXPECT_EQ(comment->author.login, "");
  // Unlike an unset `viewerLogin` in the detail record, an absent `replyTo` is written as null and
  // not left out.
  EXPECT_EQ(json::to_text(*comment),
            R"({"id":"C1","url":"","replyTo":null,"viewerDidAuthor":false,"author":{"login":""},"body":"b",)"
            R"("state":"","createdAt":"","submittedAt":""})");

  auto reply = read<ChangeRequestComment>(
      R"({"id":"C2","replyTo":{"id":"C1"},"author":{"login":"bo"},"viewerDidAuthor":true,"submittedAt":"s"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->reply_to, ChangeRequestCommentReference{"C1"});
  EXPECT_EQ(read<ChangeRequestComment>(json::to_text(*reply)), *reply);
  EXPECT_EQ(read<ChangeRequestCommentReference>("{}"), ChangeRequestCommentReference{});
  // The flag of a comment is a plain boolean, so null fails here although the key of the same name
  // in a list item accepts it.
  EXPECT_EQ(read_error<ChangeRequestComment>(R"({"viewerDidAuthor":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(read_error<ChangeRequestComment>(R"({"replyTo":"C1"})"),
            "invalid type: string \"C1\", expected struct ChangeRequestCommentReference");
  // An actor has one field, the login, so a second element is too many.
  EXPECT_EQ(read_error<ChangeRequestActor>(R"(["a","b"])"),
            "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(json::to_text(ChangeRequestFile{"a.cpp", 2, 1}),
            R"({"path":"a.cpp","additions":2,"deletions":1})");
  EXPECT_EQ(read<ChangeRequestFile>(R"(["a.cpp"])"), (ChangeRequestFile{"a.cpp", 0, 0}));
}

}  // namespace
}  // namespace tavik::proto

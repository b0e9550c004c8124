/*
 * Pins how workspace and device-search request parameters are read from JSON, written back and
 * checked. Tables of input and expected text go through `rewrite`, where the expected text is
 * either the JSON written back or `error: ` and the message. Texts are compared whole, so key
 * order, omitted keys and error wording are all part of the contract. Reading and checking are
 * separate stages: wrong types, missing fields and duplicates fail the read, while the target's
 * shape and the query's length are judged by a later call on the value that was read.
 */
#include "proto/workspace_params.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/json_cases.hpp"

namespace tavik::proto {
namespace {

using testing::Case;
using testing::read;
using testing::read_error;
using testing::rewrite;

// ---------------------------------------------------------------------------
// Workspace file requests
// ---------------------------------------------------------------------------

TEST(WorkspaceRequests, ObjectsOnly) {
  // Arrays are refused for these requests whether filled or empty, so the error is about the kind
  // of value and not its length. The folder and search parameters further down do accept arrays.
  EXPECT_EQ(read_error<ReadWorkspaceFileRequest>(R"(["a"])"),
            "invalid type: sequence, expected struct ReadWorkspaceFileRequest");
  EXPECT_EQ(read_error<WatchWorkspaceFilesRequest>("[]"),
            "invalid type: sequence, expected struct WatchWorkspaceFilesRequest");
  // A null is not taken for an empty object, which would have led to a missing-field error
  // instead.
  EXPECT_EQ(read_error<DeleteWorkspaceEntryRequest>("null"),
            "invalid type: null, expected struct DeleteWorkspaceEntryRequest");
  EXPECT_EQ(read_error<WarmWorkspaceSearchRequest>(R"("s")"),
            R"(invalid type: string "s", expected struct WarmWorkspaceSearchRequest)");
}

// Errors and output follow opposite orders: the target's keys are written first, but a wrong type
// in one of them is reported last.
TEST(WorkspaceRequests, OwnKeysBeforeTheTarget) {
  // `{"chatId":5}` fails on the absent `path`; once a path is there, the same 5 is reported.
  // Likewise a second `path` wins over `spaceId:true`, although the bad value stands earlier in
  // the input. An unknown key such as `extra` is skipped and not written back, and a null `chatId`
  // counts as absent.
  constexpr Case kCases[] = {
      {R"({"chatId":"c","path":"a.txt"})", R"({"chatId":"c","path":"a.txt"})"},
      {R"({"path":"a.txt","checkoutPath":"/co","spaceId":"s","extra":{"any":[1]}})",
       R"({"spaceId":"s","checkoutPath":"/co","path":"a.txt"})"},
      {R"({"chatId":null,"path":"a.txt"})", R"({"path":"a.txt"})"},
      // A wrong target key is reported only once the record's own keys read.
      {R"({"chatId":5})", "error: missing field `path`"},
      {R"({"chatId":5,"path":"a.txt"})", "error: invalid type: integer `5`, expected a string"},
      {R"({"path":"a","spaceId":true,"path":1})", "error: duplicate field `path`"},
      {R"({"path":"a","chatId":"c","chatId":"d"})", "error: duplicate field `chatId`"},
  };
  // The rows share one assertion, so the input is printed to tell which of them failed.
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<ReadWorkspaceFileRequest>(input), want) << input;
}

// Reading accepts no target, two targets or a stray checkout path; `check_workspace_target` is
// what refuses them. Moving that check into the reader would turn these rows into read errors.
TEST(WorkspaceRequests, TargetShapeIsTheMethodsCheck) {
  struct Row {
    std::string_view params;
    std::string_view want;
  };
  // The count of ids is judged before the checkout path: `checkoutPath` alone names neither id and
  // gets the "exactly one" message, and the checkout message appears once a single `chatId` is
  // present.
  constexpr Row rows[] = {
      {"{}", "workspace target needs exactly one of chatId or spaceId"},
      {R"({"chatId":"c","spaceId":"s"})", "workspace target needs exactly one of chatId or spaceId"},
      {R"({"checkoutPath":"/co"})", "workspace target needs exactly one of chatId or spaceId"},
      {R"({"chatId":"c","checkoutPath":"/co"})", "checkoutPath applies only to a space target"},
      {R"({"chatId":"c"})", "ok"},
      {R"({"spaceId":"s","checkoutPath":"/co"})", "ok"},
  };
  for (const Row& row : rows) {
    // Neither request needs a key of its own, so even `{}` reads and the same parameters serve
    // both. Their targets must come out equal, which is why checking one of them is enough.
    auto watch = read<WatchWorkspaceFilesRequest>(row.params);
    auto warm = read<WarmWorkspaceSearchRequest>(row.params);
    // Must stop the test here, since the lines below dereference both results.
    ASSERT_TRUE(watch && warm) << row.params;
    EXPECT_EQ(watch->target, warm->target);
    auto checked = check_workspace_target(watch->target);
    EXPECT_EQ(checked ? std::string("ok") : checked.error(), row.want) << row.params;
  }
}

TEST(WorkspaceRequests, ListAndSearch) {
  // `directory` and `includeIgnored` are written with their defaults when left out, while an
  // absent `cursor` is omitted. A default covers only a missing key: an explicit null is a type
  // error for both.
  constexpr Case kList[] = {
      {R"({"chatId":"c"})", R"({"chatId":"c","directory":"","includeIgnored":false})"},
      {R"({"spaceId":"s","directory":"src","includeIgnored":true,"cursor":"k"})",
       R"({"spaceId":"s","directory":"src","includeIgnored":true,"cursor":"k"})"},
      {R"({"directory":null})", "error: invalid type: null, expected a string"},
      {R"({"includeIgnored":null})", "error: invalid type: null, expected a boolean"},
  };
  for (auto [input, want] : kList) EXPECT_EQ(rewrite<ListWorkspaceDirectoryRequest>(input), want) << input;

  // `limit` is an optional u16. 65535 is the largest that reads; 65536 and -1 are integers out of
  // range, hence "invalid value" and not "invalid type". Unlike `includeIgnored`, a null `limit`
  // is accepted and then omitted from the output.
  constexpr Case kFiles[] = {
      {R"({"chatId":"c","query":"q"})", R"({"chatId":"c","query":"q","includeIgnored":false})"},
      {R"({"query":"q","limit":65535})", R"({"query":"q","includeIgnored":false,"limit":65535})"},
      {R"({"query":"q","limit":null})", R"({"query":"q","includeIgnored":false})"},
      {R"({"query":"q","limit":65536})", "error: invalid value: integer `65536`, expected u16"},
      {R"({"query":"q","limit":-1})", "error: invalid value: integer `-1`, expected u16"},
      {R"({"limit":1})", "error: missing field `query`"},
  };
  for (auto [input, want] : kFiles) EXPECT_EQ(rewrite<SearchWorkspaceFilesRequest>(input), want) << input;

  // 2.0 is refused although it is a whole number, because the written form decides the type. This
  // request also writes no `includeIgnored`, unlike the file search above.
  constexpr Case kContent[] = {
      {R"({"spaceId":"s","query":"q","perFileLimit":3})", R"({"spaceId":"s","query":"q","perFileLimit":3})"},
      {R"({"query":"q","perFileLimit":2.0})", "error: invalid type: floating point `2.0`, expected u16"},
  };
  for (auto [input, want] : kContent) EXPECT_EQ(rewrite<SearchWorkspaceContentRequest>(input), want) << input;
}

TEST(WorkspaceRequests, ReadImageAndWrite) {
  // The first offset is 2^64 - 1 and must come back digit for digit; passing through a double
  // would round it to 2^64. `offset` has no default, so a start at 0 has to be spelled out.
  // `expectedContentHash` may be absent here, but not in the write request below.
  constexpr Case kImage[] = {
      {R"({"chatId":"c","path":"a.png","expectedCheckoutId":"k","offset":18446744073709551615})",
       R"({"chatId":"c","path":"a.png","expectedCheckoutId":"k","offset":18446744073709551615})"},
      {R"({"path":"a.png","expectedCheckoutId":"k","offset":0,"expectedContentHash":"h"})",
       R"({"path":"a.png","expectedCheckoutId":"k","offset":0,"expectedContentHash":"h"})"},
      {R"({"path":"a.png","expectedCheckoutId":"k","offset":1.0})",
       "error: invalid type: floating point `1.0`, expected usize"},
      {R"({"path":"a.png","expectedCheckoutId":"k"})", "error: missing field `offset`"},
  };
  for (auto [input, want] : kImage) EXPECT_EQ(rewrite<ReadWorkspaceImageRequest>(input), want) << input;

  // The first row gives its keys shuffled to show that the output order is fixed by the type. A
  // null hash is a wrong type and a left-out one is a missing field, so a write can't be read
  // without a hash. Variant names match exactly: `LF` and `utf-8` are unknown.
  constexpr Case kWrite[] = {
      {R"({"spaceId":"s","lineEnding":"crlf","encoding":"utf8Bom","expectedContentHash":"h","text":"x\n",)"
       R"("path":"a","expectedCheckoutId":"k"})",
       R"({"spaceId":"s","expectedCheckoutId":"k","path":"a","text":"x\n","expectedContentHash":"h",)"
       R"("encoding":"utf8Bom","lineEnding":"crlf"})"},
      {R"({"expectedCheckoutId":"k","path":"a","text":"","expectedContentHash":null,"encoding":"utf8",)"
       R"("lineEnding":"lf"})",
       "error: invalid type: null, expected a string"},
      {R"({"expectedCheckoutId":"k","path":"a","text":"","expectedContentHash":"h","encoding":"utf8",)"
       R"("lineEnding":"LF"})",
       "error: unknown variant `LF`, expected `lf` or `crlf`"},
      {R"({"expectedCheckoutId":"k","path":"a","text":"","expectedContentHash":"h","encoding":"utf-8",)"
       R"("lineEnding":"lf"})",
       "error: unknown variant `utf-8`, expected `utf8` or `utf8Bom`"},
      {R"({"expectedCheckoutId":"k","path":"a","text":"","encoding":"utf8","lineEnding":"lf"})",
       "error: missing field `expectedContentHash`"},
  };
  for (auto [input, want] : kWrite) EXPECT_EQ(rewrite<WriteWorkspaceFileRequest>(input), want) << input;
}

TEST(WorkspaceRequests, Entries) {
  // An enum value may also arrive as an object with the variant as its key and null as its
  // content; it is written back as the plain string.
  constexpr Case kCreate[] = {
      {R"({"chatId":"c","operationId":"o","expectedCheckoutId":"k","path":"d","kind":{"directory":null}})",
       R"({"chatId":"c","operationId":"o","expectedCheckoutId":"k","path":"d","kind":"directory"})"},
      {R"({"operationId":"o","expectedCheckoutId":"k","path":"d","kind":"folder"})",
       "error: unknown variant `folder`, expected one of `file`, `directory`, `symlink`"},
      {R"({"operationId":"o","expectedCheckoutId":"k","path":"d"})", "error: missing field `kind`"},
  };
  for (auto [input, want] : kCreate) EXPECT_EQ(rewrite<CreateWorkspaceEntryRequest>(input), want) << input;

  // The second row names no chat or space either, yet only the missing `destinationPath` is
  // reported, as the target's shape plays no part in reading.
  constexpr Case kMove[] = {
      {R"({"spaceId":"s","operationId":"o","expectedCheckoutId":"k","sourcePath":"a","destinationPath":"b",)"
       R"("expectedSourceRevision":"r","expectedKind":"symlink"})",
       R"({"spaceId":"s","operationId":"o","expectedCheckoutId":"k","sourcePath":"a","destinationPath":"b",)"
       R"("expectedSourceRevision":"r","expectedKind":"symlink"})"},
      {R"({"operationId":"o","expectedCheckoutId":"k","sourcePath":"a","expectedSourceRevision":"r",)"
       R"("expectedKind":"file"})",
       "error: missing field `destinationPath`"},
  };
  for (auto [input, want] : kMove) EXPECT_EQ(rewrite<MoveWorkspaceEntryRequest>(input), want) << input;

  // `recursive` has no default: leaving it out is an error and null does not stand for false, so a
  // delete must state it.
  constexpr Case kDelete[] = {
      {R"({"chatId":"c","operationId":"o","expectedCheckoutId":"k","path":"a","expectedSourceRevision":"r",)"
       R"("expectedKind":"file","recursive":false})",
       R"({"chatId":"c","operationId":"o","expectedCheckoutId":"k","path":"a","expectedSourceRevision":"r",)"
       R"("expectedKind":"file","recursive":false})"},
      {R"({"operationId":"o","expectedCheckoutId":"k","path":"a","expectedSourceRevision":"r",)"
       R"("expectedKind":"file"})",
       "error: missing field `recursive`"},
      // An earlier missing field is named first.
      {R"({"operationId":"o","path":"a","expectedKind":"file"})",
       "error: missing field `expectedCheckoutId`"},
      {R"({"operationId":"o","expectedCheckoutId":"k","path":"a","expectedSourceRevision":"r",)"
       R"("expectedKind":"file","recursive":null})",
       "error: invalid type: null, expected a boolean"},
  };
  for (auto [input, want] : kDelete) EXPECT_EQ(rewrite<DeleteWorkspaceEntryRequest>(input), want) << input;
}

// ---------------------------------------------------------------------------
// Folders and searches of the device
// ---------------------------------------------------------------------------

// `n` characters of which every other one takes three bytes.
std::string wide_query(std::size_t n) {
  std::string out;
  // Even positions add one byte and odd ones three, so 256 characters make 128 + 384 = 512 bytes,
  // and 257 make 513.
  for (std::size_t i = 0; i < n; ++i) out += i % 2 ? "\xE2\x82\xAC" : "a";  // "a€a€..."
  return out;
}

std::string search_params(std::string_view query) {
  // The query is pasted in without JSON escaping, so callers must pass text free of quotes,
  // backslashes and control characters.
  return R"({"query":")" + std::string(query) + R"("})";
}

TEST(ListFoldersParams, Reading) {
  // An empty object, a null path and an empty array all mean "no path" and are written as `{}`. In
  // the array form a surplus element is an error even when it is null.
  constexpr Case kCases[] = {
      {"{}", "{}"},
      {R"({"path":null})", "{}"},
      {"[]", "{}"},
      {R"({"path":"/home/a"})", R"({"path":"/home/a"})"},
      {R"(["/home/a"])", R"({"path":"/home/a"})"},
      {R"({"path":1})", "error: invalid type: integer `1`, expected a string"},
      {R"([null,null])", "error: invalid length 2, expected fewer elements in array"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<ListFoldersParams>(input), want) << input;
}

TEST(FileSearchParams, Reading) {
  // Array elements are taken in the order query, chatId, spaceId, path, so the "s" in third place
  // becomes the space. Optional elements at the end may be left off, but the query may not: `[]`
  // fails on its length, whereas an object without it fails on the field's name.
  constexpr Case kCases[] = {
      {R"(["q"])", R"({"query":"q"})"},
      {R"(["q",null,"s","/co"])", R"({"query":"q","spaceId":"s","path":"/co"})"},
      {R"({"path":"/co","query":"q","chatId":"c"})", R"({"query":"q","chatId":"c","path":"/co"})"},
      {"[]", "error: invalid length 0, expected struct FileSearchParams with 4 elements"},
      {R"(["q",null,null,null,null])", "error: invalid length 5, expected fewer elements in array"},
      {R"({"chatId":"c"})", "error: missing field `query`"},
  };
  for (auto [input, want] : kCases) EXPECT_EQ(rewrite<FileSearchParams>(input), want) << input;
}

TEST(FileSearchParams, QueryLengthInCharacters) {
  const std::string at_limit = wide_query(256);
  // Guards the helper: with one-byte characters alone, a limit counted in bytes would pass this
  // test too.
  ASSERT_GT(at_limit.size(), 256u);
  EXPECT_TRUE(read<FileSearchParams>(search_params(at_limit))->check());
  EXPECT_TRUE(read<FileSearchParams>(search_params(wide_query(200)))->check());  // > 256 bytes
  EXPECT_TRUE(read<FileSearchParams>(search_params(std::string(256, 'a')))->check());

  // Both are one character over, at 513 and 257 bytes, so the refusal holds for wide and plain
  // text alike.
  for (const std::string& over : {wide_query(257), std::string(257, 'a')}) {
    auto checked = read<FileSearchParams>(search_params(over))->check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "SearchFiles query must not exceed 256 characters");
  }
}

TEST(FileSearchParams, PathStandsForTheCheckout) {
  auto space = read<FileSearchParams>(R"({"query":"q","spaceId":"s","path":"/co"})");
  // The request's `path` lands in the target's checkout path. The extra parentheses keep the
  // commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(space->target(), (WorkspaceTarget{std::nullopt, "s", "/co"}));
  EXPECT_TRUE(check_workspace_target(space->target()));

  // A chat with a path still reads and yields a target; the mismatch shows up when that target is
  // checked.
  auto chat = read<FileSearchParams>(R"({"query":"q","chatId":"c","path":"/co"})");
  EXPECT_EQ(check_workspace_target(chat->target()).error(), "checkoutPath applies only to a space target");
  auto both = read<FileSearchParams>(R"({"query":"q","chatId":"c","spaceId":"s"})");
  EXPECT_EQ(check_workspace_target(both->target()).error(),
            "workspace target needs exactly one of chatId or spaceId");
}

TEST(SearchHomeFoldersRequest, ReadingAndLimits) {
  struct Row {
    std::string_view params;
    std::string_view read_error;  // "ok" when it reads
    // Stays 0 in the rows that fail to read, where it is not compared.
    std::uint16_t limit = 0;
  };
  // A missing or null limit becomes 20, and anything above 50 is lowered to 50; 0 is kept as it
  // is. The u16 range applies first, so 65535 reads and becomes 50, while 70000 fails to read and
  // is not lowered.
  constexpr Row rows[] = {
      {R"({"query":"q"})", "ok", 20},
      {R"({"query":"q","limit":null})", "ok", 20},
      {R"(["q"])", "ok", 20},
      {R"({"query":"q","limit":70})", "ok", 50},
      {R"({"query":"q","limit":50})", "ok", 50},
      {R"({"query":"q","limit":7})", "ok", 7},
      {R"({"query":"q","limit":0})", "ok", 0},
      {R"(["q",65535])", "ok", 50},
      {R"({"query":"q","limit":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"query":"q","limit":-1})", "invalid value: integer `-1`, expected u16"},
      {"[]", "invalid length 0, expected struct SearchHomeFoldersRequest with 2 elements"},
      {R"(["q",1,2])", "invalid length 3, expected fewer elements in array"},
  };
  for (const Row& row : rows) {
    auto p = read<SearchHomeFoldersRequest>(row.params);
    EXPECT_EQ(p ? std::string("ok") : p.error().display(), row.read_error) << row.params;
    // A failed read holds no request to ask for its limit.
    if (p) {
      EXPECT_EQ(p->effective_limit(), row.limit) << row.params;
    }
  }

  // The same bound of 256 characters, inclusive, as for the file search, but the message names
  // this method.
  EXPECT_TRUE(read<SearchHomeFoldersRequest>(search_params(wide_query(256)))->check());
  auto over = read<SearchHomeFoldersRequest>(search_params(wide_query(257)))->check();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "SearchHomeFolders query must not exceed 256 characters");
}

}  // namespace
}  // namespace tavik::proto

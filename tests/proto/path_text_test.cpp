/*
 * Reads requests of many types twice, once with a NUL inside a path and once with a plain path,
 * and compares the outcome as text. A table pairs a reader, instantiated for one request type,
 * with a JSON template; the loop puts a path into the template and calls the reader. The second
 * read shows that the NUL alone caused the refusal.
 */
#include "proto/path_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "proto/chat_params.hpp"
#include "proto/change_request_params.hpp"
#include "proto/mutate.hpp"
#include "proto/params.hpp"
#include "proto/repository_params.hpp"
#include "proto/terminal_params.hpp"
#include "proto/upload_params.hpp"
#include "proto/workspace_params.hpp"

namespace tavik::proto {
namespace {

// Gives "unparsed" for text that isn't JSON, "ok" when T reads, and otherwise the reader's
// message. T isn't part of the signature, so instantiations for different requests fit the one
// pointer type in the table.
template <class T>
std::string params_error(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return "unparsed";
  auto read = read_params<T>(*parsed);
  return read ? "ok" : read.error().display();
}

// Where a request names a file or folder, a NUL in it is refused as the
// request is read; the same request without the NUL reads.
TEST(PathText, ANulInARequestsPathIsRefused) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view params;  // "@" stands where the path goes
  };
  // In the QueueMessageParams row the second attachment is the bad one, so checking just the first
  // list item would not pass. ReadWorkspaceFileRequest has two rows because it carries two paths.
  const Case kCases[] = {
      {params_error<ReadAttachmentChunkParams>, R"({"path":"@"})"},
      {params_error<ReadChatImageChunkParams>, R"({"chatId":"c1","path":"@"})"},
      {params_error<QueueMessageParams>, R"({"chatId":"c1","text":"","attachments":["/a/ok.png","@"]})"},
      {params_error<FinishQueuedMessageEditParams>,
       R"({"chatId":"c1","id":"q","leaseId":"l","action":"commit","attachments":["@"]})"},
      {params_error<HarnessListingParams>, R"({"harness":"codex","path":"@"})"},
      {params_error<ReadWorkspaceFileRequest>, R"({"spaceId":"s","path":"@"})"},
      {params_error<ReadWorkspaceFileRequest>, R"({"spaceId":"s","checkoutPath":"@","path":"a.txt"})"},
      {params_error<ListWorkspaceDirectoryRequest>, R"({"spaceId":"s","directory":"@"})"},
      {params_error<ListFoldersParams>, R"({"path":"@"})"},
      {params_error<FileSearchParams>, R"({"query":"x","path":"@"})"},
      {params_error<AddRepoParams>, R"({"path":"@"})"},
      {params_error<RepoPathParams>, R"({"repo":"@"})"},
      {params_error<ListGitHistoryParams>, R"({"cwd":"@"})"},
      {params_error<GetChangeRequestRepositoryParams>, R"({"cwd":"@"})"},
      {params_error<OpenTerminalParams>, R"({"chatId":"c1","cols":80,"rows":24,"cwd":"@"})"},
      {params_error<MutateParams>, R"({"op":"createChat","chatId":"c1","cwd":"@"})"},
      {params_error<MutateParams>, R"({"op":"createSpace","spaceId":"s","deviceId":"d","path":"@"})"},
      {params_error<MutateParams>, R"({"op":"setChatCwd","chatId":"c1","cwd":"@"})"},
  };
  for (const auto& c : kCases) {
    const std::string params(c.params);
    // A template needs exactly one '@': only the first is replaced, and with none, npos + 1 wraps
    // to 0 and the template would be repeated.
    const std::size_t at = params.find('@');
    // The path goes in as raw JSON, so the escape reaches the parser as six characters and becomes
    // a NUL there. A NUL written straight into the C++ literal would end the string_view early.
    const auto with = [&](std::string_view path) {
      return params.substr(0, at) + std::string(path) + params.substr(at + 1);
    };
    // Cut at the NUL, the path would name keep.txt.
    EXPECT_EQ(c.read(with("/u/keep.txt\\u0000.png")),
              R"(invalid value: string "/u/keep.txt\0.png", expected a path without NUL characters)")
        << params;
    EXPECT_EQ(c.read(with("/u/keep.txt.png")), "ok") << params;
  }
}

}  // namespace
}  // namespace tavik::proto

#pragma once
// Parts whose keys stand among the keys of the records that hold them
// (declared there with json::flatten): the workspace a request is about and
// the diff line a review comment is attached to.
#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "proto/path_text.hpp"

namespace tavik::proto {

// Which files a request is about: a chat's, a space's or a checkout's. The
// reader requires none of the three; each request decides what it needs.
struct WorkspaceTarget {
  std::optional<std::string> chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> checkout_path;

  friend bool operator==(const WorkspaceTarget&, const WorkspaceTarget&) = default;

  static constexpr auto json = json::record<WorkspaceTarget>(
      "WorkspaceTarget", json::field<&WorkspaceTarget::chat_id>("chatId", json::optional_default_none),
      json::field<&WorkspaceTarget::space_id>("spaceId", json::optional_default_none),
      json::field<&WorkspaceTarget::checkout_path, PathText>("checkoutPath", json::optional_default_none));
};

// The place in a change request's diff that a review comment is attached
// to. Whether the line exists, and what `side` may say, is for source
// control to judge, not the reader.
struct ReviewLine {
  std::string path;
  std::uint64_t line = 0;
  std::string side;
  std::string commit_id;

  friend bool operator==(const ReviewLine&, const ReviewLine&) = default;

  static constexpr auto json = json::record<ReviewLine>(
      "ReviewLine", json::field<&ReviewLine::path>("path"), json::field<&ReviewLine::line>("line"),
      json::field<&ReviewLine::side>("side"), json::field<&ReviewLine::commit_id>("commitId"));
};

}  // namespace tavik::proto

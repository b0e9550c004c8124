#pragma once
// Chats without a project folder work in a dated scratch folder below
// "~/.vessik/scratch". Names stay home-relative; callers expand the tilde.
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace tavik::proto {

inline constexpr std::string_view kScratchRoot = "~/.vessik/scratch";

// True when the working directory, trimmed, is empty, "~" or "~/".
bool is_home_cwd(std::string_view cwd);

// The chat's scratch folder: the root, "/", the UTC date of `now` as
// "%Y-%m-%d", then "-" and the last 8 ASCII letters and digits of the chat
// id, lower-cased, when it has any; then, unless that suffix is the whole
// id, "-" and the first 8 hex digits of the id's SHA-256. Folders made
// before are recorded in their chats and stay where they are.
std::string scratch_cwd(std::string_view chat_id, base::Timestamp now);

// True for a folder one level below the scratch root, in its home-relative
// form only.
bool is_scratch_cwd(std::string_view cwd);

}  // namespace tavik::proto

#pragma once
// Mentions of files and folders inside a message: "[name](tavik-file:path)"
// links, which become relative Markdown links in an agent's prompt.
#include <string>
#include <string_view>
#include <vector>

#include "proto/markdown_links.hpp"

namespace tavik::proto {

struct FileMentionLink {
  std::string file_name;  // the last component of `rel_path`
  std::string rel_path;   // decoded, without the trailing "/" of a folder
  ByteRange range;        // the whole link, from "[" to ")"
  bool is_dir = false;
};

// The one accepted spelling of a file mention of `path` (a folder when
// `is_dir`).
std::string local_file_link(std::string_view path, bool is_dir);

// True for a non-empty relative path without backslashes, control characters,
// empty components, "." or "..".
bool local_path_is_safe(std::string_view path);

std::vector<FileMentionLink> file_mention_links(std::string_view text);

// The text with every file mention replaced by the same link without its
// scheme; everything else is copied byte for byte.
std::string file_mention_prompt(std::string_view text);

// Escapes a link label: backslash, "[", "]" and backtick get a backslash.
std::string escape_link_label(std::string_view label);

// Keeps A-Z, a-z, 0-9, "-", ".", "/", "_", "~" (and `also_keep`); every
// other byte becomes "%XX" with upper-case digits.
std::string percent_encode_path(std::string_view path, std::string_view also_keep = {});

}  // namespace tavik::proto

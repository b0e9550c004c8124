#pragma once
// Elements the person picked in the built-in browser travel inside a message
// as "[Annotation N](tavik-annotation:<hex of JSON>)" links. For an agent they
// become short markers plus one block per element inside a wrapper that marks
// page content as untrusted; for display, plain labels.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/markdown_links.hpp"

namespace tavik::proto {

struct BrowserAnnotation {
  std::uint32_t index = 0;   // the link label's number and the block's id
  std::string url;           // at most 2048 bytes once bounded
  std::string title;         // 240
  std::string element;       // 240
  std::string selector;      // 480
  std::vector<std::string> path;  // the first 8 entries, each 240
  std::string role;          // 240
  std::string name;          // 240
  std::string text;          // 240
  std::string html;          // 2400
  std::array<std::int32_t, 4> rect{};      // x, y, width, height
  std::array<std::int32_t, 2> viewport{};  // width, height
  std::vector<std::pair<std::string, std::string>> styles;  // the first 24; name 64, value 240

  friend bool operator==(const BrowserAnnotation&, const BrowserAnnotation&) = default;

  // Every field cut to its bound: a string beyond it is cut at a character
  // boundary and ends in "…". Bounding twice changes nothing more.
  BrowserAnnotation bounded() &&;

  // The annotation link; writers bound the annotation first.
  std::string link() const;

  // The block an agent reads for this annotation.
  std::string prompt_block() const;

  // The JSON form the link carries: every key, in declaration order, no
  // white space.
  std::string to_json() const;
};

// The annotation links of `text`, in text order, with their bounded
// annotations. Only links spelled exactly as `link` writes them count.
std::vector<std::pair<ByteRange, BrowserAnnotation>> annotation_links(std::string_view text);

// Each link becomes "[Annotation N]", and the annotations follow once each
// inside a <browser_annotations> wrapper. A text without links is unchanged.
std::string annotation_prompt(std::string_view text);

// Each link becomes "Annotation N"; nothing else changes.
std::string annotation_display(std::string_view text);

}  // namespace tavik::proto

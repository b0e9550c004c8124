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

#include "json/json.hpp"
#include "proto/markdown_links.hpp"

namespace tavik::proto {

// A fixed number of 32-bit integers as a JSON array of exactly that length.
template <std::size_t N>
struct FixedInts {
  static bool read(std::array<std::int32_t, N>& out, const json::Node& v, json::Reader& r) {
    if (!v.is_array()) return r.invalid_type(v, "a sequence");
    if (v.size() != N)
      return r.fail("invalid length " + std::to_string(v.size()) + ", expected " + std::to_string(N) +
                        " elements in sequence",
                    &v);
    for (std::size_t i = 0; i < N; ++i)
      if (!json::Codec<std::int32_t>::read(out[i], v.items()[i], r)) return false;
    return true;
  }
  static void write(const std::array<std::int32_t, N>& values, json::Writer& w) {
    w.begin_array();
    for (std::int32_t n : values) w.integer(n);
    w.end_array();
  }
};

// A CSS property as the two-element array [name, value].
struct StyleEntry {
  static bool read(std::pair<std::string, std::string>& out, const json::Node& v, json::Reader& r);
  static void write(const std::pair<std::string, std::string>& style, json::Writer& w);
};

struct BrowserAnnotation {
  std::uint32_t index = 0;                                  // the link label's number and the block's id
  std::string url;                                          // at most 2048 bytes once bounded
  std::string title;                                        // 240
  std::string element;                                      // 240
  std::string selector;                                     // 480
  std::vector<std::string> path;                            // the first 8 entries, each 240
  std::string role;                                         // 240
  std::string name;                                         // 240
  std::string text;                                         // 240
  std::string html;                                         // 2400
  std::array<std::int32_t, 4> rect{};                       // x, y, width, height
  std::array<std::int32_t, 2> viewport{};                   // width, height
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

  // Any object of these keys reads (absent keys keep their initial values):
  // only the writer's own form survives the link's round trip, so the reader
  // need not be strict about form.
  static constexpr auto json =
      json::record<BrowserAnnotation>(
          "BrowserAnnotation", json::field<&BrowserAnnotation::index>("index", json::defaulted),
          json::field<&BrowserAnnotation::url>("url", json::defaulted),
          json::field<&BrowserAnnotation::title>("title", json::defaulted),
          json::field<&BrowserAnnotation::element>("element", json::defaulted),
          json::field<&BrowserAnnotation::selector>("selector", json::defaulted),
          json::field<&BrowserAnnotation::path>("path", json::defaulted),
          json::field<&BrowserAnnotation::role>("role", json::defaulted),
          json::field<&BrowserAnnotation::name>("name", json::defaulted),
          json::field<&BrowserAnnotation::text>("text", json::defaulted),
          json::field<&BrowserAnnotation::html>("html", json::defaulted),
          json::field<&BrowserAnnotation::rect, FixedInts<4>>("rect", json::defaulted),
          json::field<&BrowserAnnotation::viewport, FixedInts<2>>("viewport", json::defaulted),
          json::field<&BrowserAnnotation::styles, StyleEntry>("styles", json::defaulted))
          .objects_only();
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

#pragma once
// Reading and writing records through their JSON descriptions, for tests:
// read from parsed text and give the written text, or the failure's text.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace tavik::proto::testing {

// Which reader a case goes through: a parsed value (the path RPC replies and
// stored rows take) or a buffered copy (the frames of a transcript stream).
enum class Reader { Value, Buffered };

// The record read from `text`; fails the test when the text is not JSON.
template <class T, Reader reader = Reader::Value>
std::expected<T, json::Error> read(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "not JSON: " << text;
    return std::unexpected(value.error());
  }
  if constexpr (reader == Reader::Buffered) {
    return json::read_buffered<T>(value->root());
  } else {
    return json::read_value<T>(value->root());
  }
}

// The failure's text, or "ok" when the record reads.
template <class T, Reader reader = Reader::Value>
std::string read_error(std::string_view text) {
  auto r = read<T, reader>(text);
  return r ? std::string("ok") : r.error().display();
}

// Read, then written back as compact text; a failure gives its text.
template <class T, Reader reader = Reader::Value>
std::string rewrite(std::string_view text) {
  auto r = read<T, reader>(text);
  return r ? json::to_text(*r) : "error: " + r.error().display();
}

struct Case {
  std::string_view input;
  std::string_view want;
};

// Each case's input read as T: `want` is the record written back, or
// "error: " and the failure's text.
template <class T, Reader reader = Reader::Value>
void expect_rewritten(std::span<const Case> cases) {
  for (const auto& [input, want] : cases) EXPECT_EQ((rewrite<T, reader>(input)), want) << input;
}

// Written, then read back from that text: the same record.
template <class T>
void expect_round_trip(const T& record) {
  const std::string text = json::to_text(record);
  auto back = read<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error().display();
  EXPECT_EQ(*back, record) << text;
}

}  // namespace tavik::proto::testing

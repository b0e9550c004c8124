#pragma once
// What the tests of the bounds of an agent's text share: a piece of text to
// feed in, a stored message's text, and the checks of a cut message and a
// cut turn.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "doc/schema.hpp"
#include "engine/sessions/apply_events.hpp"

namespace tavik::engine::text_bounds {

// Three of these pass the message bound inside the third one's last
// character, a two-byte one: (2 MiB + 1) / 3 bytes each.
inline std::string bounded_piece() { return std::string((kMessageTextBytes + 1) / 3 - 2, 'x') + "\xC3\xA9"; }

// A stored message's text and reasoning.
inline std::string message_text(const doc::SessionMessageEntry& entry) {
  std::string all;
  for (const auto& part : entry.parts) {
    if (const auto* t = std::get_if<doc::MessagePart::Text>(&part.value)) all += t->text;
    if (const auto* r = std::get_if<doc::MessagePart::Reasoning>(&part.value)) all += r->text;
  }
  return all;
}

// A message cut at its bound, with the notice where it stops.
inline void expect_message_cut(const std::string& text) {
  EXPECT_LE(text.size(), kMessageTextBytes + 200);
  EXPECT_NE(text.find("[\u2026 the rest of this message is left out: the engine keeps at most 2 MiB"),
            std::string::npos);
  EXPECT_TRUE(base::is_valid_utf8(text)) << "a character is not cut in two";
}

// The messages of a turn cut at the turn's bound, one of them with the
// notice where it stops.
inline void expect_turn_cut(const std::vector<doc::SessionMessageEntry>& entries) {
  std::size_t stored = 0;
  bool noted = false;
  for (const auto& entry : entries) {
    const std::string all = message_text(entry);
    stored += all.size();
    noted = noted || all.find("[\u2026 the rest of this turn's text is left out: the engine keeps at most 8 MiB") !=
                         std::string::npos;
  }
  EXPECT_LE(stored, kTurnTextBytes + 1000);
  EXPECT_TRUE(noted);
}

}  // namespace tavik::engine::text_bounds

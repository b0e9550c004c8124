/*
 * Checks the helpers that turn ids, queries, devices and projects into message text, and the
 * choice of a chat's session among several reports. They are called directly with built values,
 * with no engine or runtime involved.
 */
#include "mcp/resolve.hpp"

#include <gtest/gtest.h>

namespace tavik::mcp {
namespace {

TEST(Resolve, QueriesAreQuotedAndIdsShortened) {
  EXPECT_EQ(quoted_text("plain"), R"("plain")");
  EXPECT_EQ(quoted_text("a \"b\" \\ c\n\r\t"), R"("a \"b\" \\ c\n\r\t")");
  // The explicit length of 6 is needed because a plain C string would end at the NUL after "x".
  EXPECT_EQ(quoted_text(std::string_view("x\0y\x01z\x7f", 6)), R"("x\0y\u{1}z\u{7f}")");
  // The literal is split so that the "caf" of "café" is not read as more hex digits of the \x85
  // escape. U+0085 is escaped; the printable é is kept.
  EXPECT_EQ(quoted_text("\xc2\x85" "café"), R"("\u{85}café")");
  // Nothing in a query reorders the text around it, and a long one is cut.
  EXPECT_EQ(quoted_text("a\u202eevil\u2066\u200b\u2028b\xff"),
            R"("a\u{202e}evil\u{2066}\u{200b}\u{2028}b\u{fffd}")");
  // 200 characters are kept and the remainder counted, 100000 - 200 = 99800. Exactly 200, as in
  // the next check, passes uncut.
  EXPECT_EQ(quoted_text(std::string(100000, 'q')),
            "\"" + std::string(200, 'q') + "\" (and 99800 more characters)");
  EXPECT_EQ(quoted_text(std::string(200, 'q')), "\"" + std::string(200, 'q') + "\"");
  // File names are escaped like queries but not put in quotes.
  EXPECT_EQ(too_large("a\u202eb.png").display(), "a\\u{202e}b.png is over 10 MB");
  EXPECT_EQ(short_id("0123456789"), "01234567");
  EXPECT_EQ(short_id("abc"), "abc");
  // Eight characters are kept, not eight bytes; é takes two bytes in UTF-8, so a byte cut would
  // leave four.
  EXPECT_EQ(short_id("éééééééééé"), "éééééééé");
  EXPECT_EQ(no_pending_question("0123456789ab").display(), "chat 01234567 has no pending question");
  EXPECT_EQ(too_large("shot.png").display(), "shot.png is over 10 MB");
}

proto::Session session_at(std::string chat, std::string device, std::int64_t updated_ms) {
  proto::Session s;
  s.chat_id = std::move(chat);
  s.device_id = std::move(device);
  s.updated_at = base::Timestamp::from_ms(updated_ms);
  return s;
}

TEST(Resolve, TheChatsSessionIsItsOwnDevicesElseTheLatest) {
  proto::Chat chat;
  chat.id = "c1";
  chat.device_id = "home";
  struct Case {
    std::vector<proto::Session> sessions;
    std::optional<std::pair<std::string, std::int64_t>> want;  // device and time
  };
  // Sessions of other chats are ignored, even on the same device.
  const Case cases[] = {
      {{}, std::nullopt},
      {{session_at("c2", "home", 5)}, std::nullopt},
      {{session_at("c1", "away", 1)}, std::pair<std::string, std::int64_t>{"away", 1}},
      // The chat's own device wins over a newer report.
      {{session_at("c1", "away", 9), session_at("c1", "home", 1)}, std::pair<std::string, std::int64_t>{"home", 1}},
      {{session_at("c1", "a", 3), session_at("c1", "b", 7), session_at("c1", "c", 5)},
       std::pair<std::string, std::int64_t>{"b", 7}},
      // Among equal times the later one in the list.
      {{session_at("c1", "a", 4), session_at("c1", "b", 4)}, std::pair<std::string, std::int64_t>{"b", 4}},
  };
  for (const auto& c : cases) {
    auto got = session_for(c.sessions, chat);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides are empty here, so there is nothing further to compare.
    if (!got) continue;
    EXPECT_EQ(got->device_id, c.want->first);
    EXPECT_EQ(got->updated_at, base::Timestamp::from_ms(c.want->second));
  }
}

TEST(Resolve, DevicesAndProjectsAreLabelledWithTheirIds) {
  proto::Device d;
  d.id = "dev-1";
  d.name = "Mac mini";
  proto::Space s;
  s.id = "s1";
  s.device_id = "dev-1";
  // The trailing slash must survive into the label; the path is shown as stored.
  s.path = "/srv/app/";
  EXPECT_EQ(device_labels({d}), std::vector<std::string>{"Mac mini (dev-1)"});
  EXPECT_EQ(space_labels({s}), std::vector<std::string>{"/srv/app/ (id s1, device dev-1)"});
}

}  // namespace
}  // namespace tavik::mcp

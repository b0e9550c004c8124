// The image, visual and background-wait tools against real files in a
// temporary chat folder and an engine whose answers are written here: which
// files are read and how they are refused, what is sent, and how the
// engine's answers read. Publishing into a real engine's running turn is
// tested with the engine.

#include "mcp/tools_media.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "json/json.hpp"
#include "mcp_support.hpp"
#include "scripted_engine.hpp"
#include "support/fifo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::mcp {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::string_literals;

// Runs show_image, show_visual and wait_on_background against files on disk and a scripted engine,
// checking the text each returns and the requests that reach the engine. The fixture makes three
// sibling folders: the chat's, its project's and one that belongs to neither, and scripts a chat
// record that points at the first two. A test writes files there, runs a tool through a small
// coroutine, then reads what was published from the engine's recorded calls. One engine serves a
// whole test, so those calls add up from step to step, and checks that nothing was sent must come
// before the first success.
void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& path, std::uintmax_t size) {
  // Creates the file empty, and any missing parent folders with it; the resize below then extends
  // it with bytes that read as zero.
  write_bytes(path, "");
  fs::resize_file(path, size);
}

rpc::Task<std::string> image(Tavik tavik, std::string path) {
  auto showing = media::show_image(std::move(tavik), proto::ShowImageArgs{std::move(path)});
  auto out = co_await std::move(showing);
  co_return shown(out);
}

rpc::Task<std::string> visual(Tavik tavik, std::map<std::string, std::string> assets) {
  // Script and title are fixed, so the tests vary the assets alone. Both texts appear word for
  // word in the expected requests below and must be changed together with them.
  proto::ShowVisualArgs args{"return function() return ui.column {} end", "Chart", std::move(assets)};
  auto showing = media::show_visual(std::move(tavik), std::move(args));
  auto out = co_await std::move(showing);
  co_return shown(out);
}

// An empty `waiting` stands for the argument being left out, which the tool must send as true.
rpc::Task<std::string> wait_on(Tavik tavik, std::vector<std::string> ids, std::optional<bool> waiting) {
  auto marking = media::wait_on_background(std::move(tavik), proto::WaitOnBackgroundArgs{std::move(ids), waiting});
  auto out = co_await std::move(marking);
  co_return shown(out);
}

// Gives each test its own folders, runtime and engine, with chat c-1 already listed and both
// publish methods answered. A test may script a method again to replace what the constructor set.
class MediaTools : public ::testing::Test {
 protected:
  MediaTools() {
    // Resolving the temporary path first means that paths built from these folders hold no
    // symbolic links except those a test makes itself.
    folder_ = fs::canonical(tmp_.path()) / "chat";
    project_ = fs::canonical(tmp_.path()) / "project";
    outside_ = fs::canonical(tmp_.path()) / "outside";
    fs::create_directories(folder_);
    fs::create_directories(project_);
    fs::create_directories(outside_);
    // The chat has two places to read from: its cwd, and through s-1 the project's path. The
    // outside folder is named in neither record, which is what makes it outside.
    const std::string chat = R"({"id":"c-1","deviceId":"d1","archived":false,"createdAt":"2026-01-01T00:00:00Z",)"
                             R"("cwd":")" + folder_.string() + R"(","spaceId":"s-1"})";
    engine_->stream("WatchChats", {"[" + chat + "]"});
    engine_->stream("WatchSpaces", {R"([{"id":"s-1","deviceId":"d1","path":")" + project_.string() + R"(","createdAt":"2026-01-01T00:00:00Z"}])"});
    engine_->answer("PublishImage", R"({"id":"img:1"})");
    engine_->answer("PublishVisual", R"({"id":"v:1"})");
  }

  // Pass nullopt for a caller that belongs to no chat, or another id for a chat the engine does
  // not list. Each call builds a new client over the same engine, so the recorded calls are kept.
  Tavik tavik(std::optional<std::string> chat = "c-1") {
    Origin origin;
    origin.chat_id = std::move(chat);
    return Tavik::with_client(rpc::memory_client(rt_.executor(), engine_), origin);
  }
  // The params of every publish sent so far.
  std::vector<std::string> published() {
    std::vector<std::string> out;
    // The prefix takes in both PublishImage and PublishVisual, in the order they were sent.
    for (const auto& call : engine_->calls())
      if (call.first.starts_with("Publish")) out.push_back(call.second);
    return out;
  }

  // Declared first and so destroyed last: the folder is still there while the runtime and the
  // engine go away.
  tavik::testing::TempDir tmp_;
  fs::path folder_, project_, outside_;
  Runtime rt_;
  // Initialised here because the constructor's body already scripts it.
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
};

// Three images are sent, by relative path, by absolute path and under a name that is not UTF-8. In
// each case the request holds the last part of the path and not the folders before it.
TEST_F(MediaTools, AnImageIsTakenFromTheChatsFolderAndSentByItsName) {
  // The content is not a real picture, and neither are the two below: the bytes are sent as they
  // are, without being decoded as an image.
  write_bytes(folder_ / "shots/run 1.png", "\x89PNG-ish");
  EXPECT_EQ(rt_.run(image(tavik(), "shots/run 1.png")),
            R"({"image":{"id":"img:1"},"message":"Shown to the reader above your reply. Don't mention or describe )"
            R"(the image; reply with only what it doesn't already show."})");
  // An absolute path is accepted here because it lies in the project's folder, which the chat
  // reaches through its space.
  write_bytes(project_ / "chart.png", "chart");
  rt_.run(image(tavik(), (project_ / "chart.png").string()));
  // A name that is not UTF-8 is sent readable.
  write_bytes(folder_ / "bad\xff.png", "x");
  rt_.run(image(tavik(), "bad\xff.png"));
  // The invalid byte 0xff arrives as the replacement character U+FFFD, written as its three UTF-8
  // bytes. They stand in an ordinary literal between two raw ones, since a raw literal would keep
  // the backslashes.
  EXPECT_EQ(published(), (std::vector<std::string>{
                             R"({"chatId":"c-1","name":"run 1.png","data":")" + base::base64_encode("\x89PNG-ish") + "\"}",
                             R"({"chatId":"c-1","name":"chart.png","data":")" + base::base64_encode("chart") + "\"}",
                             R"({"chatId":"c-1","name":"bad)" "\xef\xbf\xbd" R"(.png","data":")" +
                                 base::base64_encode("x") + "\"}",
                         }));
}

TEST_F(MediaTools, ImagePathsThatAreRefused) {
  // A pair around the limit: exactly kMaxImageBytes is accepted at the end of this test, and one
  // byte more is refused.
  sparse_file(folder_ / "exact.png", media::kMaxImageBytes);
  sparse_file(folder_ / "over.png", media::kMaxImageBytes + 1);
  write_bytes(outside_ / "secret.png", "s");
  write_bytes(folder_ / "real.png", "r");
  // Two kinds of link: link.png is refused for being a link although its target is in the chat's
  // own folder, while way-out is a linked folder on the way to a file, refused because it leads
  // outside.
  fs::create_symlink(folder_ / "real.png", folder_ / "link.png");
  fs::create_symlink(outside_, folder_ / "way-out");
  fs::create_directories(folder_ / "dir.png");
  // Opening a FIFO for reading normally blocks until a writer comes, so getting an answer for this
  // row also shows that the tool does not wait on it.
  ASSERT_EQ(::mkfifo((folder_ / "pipe.png").c_str(), 0600), 0);
  const std::string out = outside_.string();
  // Relative paths start at the chat's folder, and each message repeats the path as it was given,
  // not as it was resolved. The last row needs the s suffix: built from a plain literal, the
  // string would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"missing.png", "error: can't read missing.png: No such file or directory"},
      {"nowhere/missing.png", "error: can't read nowhere/missing.png: No such file or directory"},
      {"dir.png", "error: dir.png is not a file"},
      {"pipe.png", "error: pipe.png is not a file"},
      {"over.png", "error: over.png is over 10 MB"},
      {"link.png", "error: link.png is a link; name the file itself"},
      {out + "/secret.png", "error: " + out + "/secret.png is outside this chat's folders"},
      {"../outside/secret.png", "error: ../outside/secret.png is outside this chat's folders"},
      {"way-out/secret.png", "error: way-out/secret.png is outside this chat's folders"},
      {"/etc/passwd", "error: /etc/passwd is outside this chat's folders"},
      // Cut at the NUL, the path would name real.png. The failure repeats
      // it escaped: the NUL as the two characters \ and 0.
      {"real.png\0.gif"s, R"(error: real.png\0.gif holds a NUL character)"s},
  };
  for (const auto& c : cases) EXPECT_EQ(rt_.run(image(tavik(), c.first)), c.second) << c.first;
  // Must stay ahead of the accepted image below, which adds the first publish.
  EXPECT_TRUE(published().empty());
  // Exactly the limit is read and sent.
  EXPECT_EQ(rt_.run(image(tavik(), "exact.png")).find("error"), std::string::npos);
  EXPECT_EQ(published().size(), 1u);
}

// A file swapped for a FIFO at any moment (an agent can rename one over the
// other) never holds the file reads: each answers, with the image sent or
// refused, and the reads after them are answered too.
TEST_F(MediaTools, AFileSwappedForAFifoIsNeverWaitedOn) {
  write_bytes(folder_ / "shot.png", "\x89PNG-ish");
  const tavik::testing::Fifo fifo(folder_ / "spare.png");
  // RENAME_EXCHANGE swaps the two names in one atomic step, so shot.png exists at every moment,
  // either as the regular file or as the FIFO. A "No such file" answer therefore cannot be put
  // down to the swapping.
  const auto exchange = [&] {
    return ::renameat2(AT_FDCWD, (folder_ / "shot.png").c_str(), AT_FDCWD, fifo.path().c_str(), RENAME_EXCHANGE) == 0;
  };
  // After an unknown number of swaps the FIFO may be under either name, so both are released.
  const auto release = [&] {
    tavik::testing::Fifo::release(folder_ / "shot.png");
    fifo.release();
  };
  // No single read is given a limit of its own: the bound is the whole run's.
  auto replies = tavik::testing::answered_while_swapping(
      std::chrono::seconds(120), exchange,
      [&] {
        std::vector<std::string> out;
        // Many repeats give the swap a chance to land at different points of a read. Ten minutes
        // per run is far beyond the 120 seconds for all of them, so the outer limit is the one
        // that is reached first.
        for (int i = 0; i < 200; ++i) out.push_back(rt_.run(image(tavik(), "shot.png"), std::chrono::minutes(10)));
        return out;
      },
      release);
  ASSERT_TRUE(replies) << "a read waited on the FIFO swapped in";
  for (const auto& reply : *replies) {
    // A read that met the FIFO may be refused, but just with this message; a reply without an
    // error means that the image was sent.
    if (reply.starts_with("error")) {
      EXPECT_EQ(reply, "error: shot.png is not a file");
    }
  }
  // An odd number of swaps leaves the FIFO under shot.png. One more puts the regular file back,
  // which the last read needs in order to succeed.
  if (!fs::is_regular_file(folder_ / "shot.png")) {
    ASSERT_TRUE(exchange());
  }
  auto later = tavik::testing::answered_within(
      std::chrono::seconds(60), [&] { return rt_.run(image(tavik(), "shot.png"), std::chrono::minutes(10)); },
      release);
  // Stops the test here, since the next line reads the value.
  ASSERT_TRUE(later);
  EXPECT_EQ(later->find("error"), std::string::npos) << *later;
}

TEST_F(MediaTools, TheChatsFolderIsWhereItsAgentRunsOrItsHomeForm) {
  const fs::path home = fs::canonical(tmp_.path()) / "home";
  write_bytes(home / "proj" / "a.png", "home");
  write_bytes(outside_ / "b.png", "ran");
  // Makes "~/proj" in the chat's record stand for the proj folder created above.
  tavik::testing::ScopedEnv home_env("HOME", home.c_str());
  // The agent's session runs in the folder that other tests treat as outside, and the record names
  // no space. The folders to read from are now that one and the home form, and the fixture's usual
  // chat folder is no longer among them.
  const std::string chat = R"({"id":"c-1","deviceId":"d1","archived":false,"createdAt":"2026-01-01T00:00:00Z",)"
                           R"("cwd":"~/proj","harnessSessionCwd":")" + outside_.string() + R"("})";
  // Replaces the list that the constructor scripted.
  engine_->stream("WatchChats", {"[" + chat + "]"});
  // Relative paths start where the agent runs; the home form is a folder too.
  EXPECT_EQ(rt_.run(image(tavik(), "b.png")).find("error"), std::string::npos);
  EXPECT_EQ(rt_.run(image(tavik(), (home / "proj" / "a.png").string())).find("error"), std::string::npos);
  // Taken from the session's folder, this leads to the fixture's chat folder, which this record no
  // longer names. No x.png exists there, yet the answer is "outside" and not that the file is
  // missing.
  EXPECT_EQ(rt_.run(image(tavik(), "../chat/x.png")), "error: ../chat/x.png is outside this chat's folders");
  const auto sent = published();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"chatId":"c-1","name":"b.png","data":")" + base::base64_encode("ran") + "\"}");
  EXPECT_EQ(sent[1], R"({"chatId":"c-1","name":"a.png","data":")" + base::base64_encode("home") + "\"}");
}

TEST_F(MediaTools, OnlyAChatsAgentShowsAnything) {
  write_bytes(folder_ / "a.png", "a");
  EXPECT_EQ(rt_.run(image(tavik(std::nullopt), "a.png")),
            "error: show_image only works from an agent Vessik launched in a chat");
  std::map<std::string, std::string> many;
  // Seventeen assets with paths that do not exist would be refused for other reasons too. The
  // expected answer is about the missing chat, so that check has to come first.
  for (int i = 0; i < 17; ++i) many["a" + std::to_string(i)] = "nowhere";
  EXPECT_EQ(rt_.run(visual(tavik(std::nullopt), many)),
            "error: show_visual only works from an agent Vessik launched in a chat");
  EXPECT_EQ(rt_.run(wait_on(tavik(std::nullopt), {"t1"}, std::nullopt)),
            "error: wait_on_background only works from an agent Vessik launched in a chat");
  // All three refusals happen without a single recorded call to the engine.
  EXPECT_TRUE(engine_->calls().empty());
  // A chat the engine does not list has no folder to read from.
  EXPECT_EQ(rt_.run(image(tavik("c-unknown"), "a.png")),
            "error: show_image reads files in this chat's folder, and this chat has none");
}

TEST_F(MediaTools, AssetNamesAndCounts) {
  write_bytes(folder_ / "m.glb", "model");
  // The length limit is 64: that many letters pass and 65 do not. A dot may not come first but may
  // be doubled inside, a leading dash is fine, and a letter outside ASCII is refused.
  const std::pair<std::string, bool> names[] = {
      {"", false},       {".hidden", false},        {"a/b", false},      {"a b", false},
      {"é.png", false},  {std::string(65, 'a'), false}, {std::string(64, 'a'), true},
      {"sky-1_v2.hdr", true}, {"a..b", true},         {"-x", true},
  };
  for (const auto& n : names) {
    EXPECT_EQ(media::plain_asset_name(n.first), n.second) << n.first;
    if (!n.second) {
      // The asset's file exists, so the name is the one thing wrong with the request. The message
      // repeats the name as given, even when it is empty.
      EXPECT_EQ(rt_.run(visual(tavik(), {{n.first, "m.glb"}})),
                "error: asset name '" + n.first + "' must be a plain file name (letters, digits, '.', '-', '_')");
    }
  }
  // Names equal but for case: the later in byte order is named.
  EXPECT_EQ(rt_.run(visual(tavik(), {{"Model.glb", "m.glb"}, {"model.glb", "m.glb"}})),
            "error: asset names must differ by more than case ('model.glb')");
  // Names a0 to a15 make sixteen, and "z" is the one too many. All of them name the same small
  // file, so the count is reached without coming near a size limit.
  std::map<std::string, std::string> sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen["a" + std::to_string(i)] = "m.glb";
  seventeen = sixteen;
  seventeen["z"] = "m.glb";
  EXPECT_EQ(rt_.run(visual(tavik(), seventeen)), "error: a visual takes at most 16 assets");
  EXPECT_TRUE(published().empty());
  EXPECT_EQ(rt_.run(visual(tavik(), sixteen)).find("error"), std::string::npos);
  // Without assets an empty object is sent.
  rt_.run(visual(tavik(), {}));
  // The first entry is the visual with sixteen assets, the second the one without.
  const auto sent = published();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], R"({"chatId":"c-1","title":"Chart","script":"return function() return ui.column {} end",)"
                     R"("assets":{}})");
}

TEST_F(MediaTools, AssetFilesAndTheirSizes) {
  write_bytes(folder_ / "b.png", "bee");
  write_bytes(folder_ / "a.glb", "ay");
  // Each of these is under the limit of 8 MB for one asset, but together they make 12 MB, over the
  // total of 10 MB. The file called nine is really one byte more than 8 MB, the smallest size that
  // is refused.
  sparse_file(folder_ / "six1", 6 * 1024 * 1024);
  sparse_file(folder_ / "six2", 6 * 1024 * 1024);
  sparse_file(folder_ / "nine", 8 * 1024 * 1024 + 1);
  fs::create_symlink(folder_ / "b.png", folder_ / "l.png");
  // The asset's name leads the message, and most rows give the path as well; the size refusal
  // leaves the path out, and the total names no asset. The path "." is the chat's folder itself,
  // which is allowed as a place but is not a file.
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"x", "none.png"}}, "error: asset 'x': can't read none.png: No such file or directory"},
      {{{"x", "."}}, "error: asset 'x': . is not a file"},
      {{{"x", "nine"}}, "error: asset 'x' is over 8 MB"},
      {{{"x", "six1"}, {"y", "six2"}}, "error: a visual's assets total at most 10 MB"},
      {{{"x", "l.png"}}, "error: asset 'x': l.png is a link; name the file itself"},
      {{{"x", "/etc/hostname"}}, "error: asset 'x': /etc/hostname is outside this chat's folders"},
      {{{"x", "b.png\0"s}}, R"(error: asset 'x': b.png\0 holds a NUL character)"s},
  };
  for (const auto& c : cases) EXPECT_EQ(rt_.run(visual(tavik(), c.first)), c.second);
  EXPECT_TRUE(published().empty());
  // The key is the name that is sent and the value is the path that is read, so the file a.glb
  // goes out as A.glb.
  EXPECT_EQ(rt_.run(visual(tavik(), {{"b.png", "b.png"}, {"A.glb", "a.glb"}})),
            R"({"visual":{"id":"v:1"},"message":"Shown to the reader above your reply. Don't mention or describe )"
            R"(the visual; reply with only what it doesn't already say."})");
  // Assets are sent in the map's byte order: "A.glb" comes before "b.png", although it was given
  // second.
  EXPECT_EQ(published().at(0), R"({"chatId":"c-1","title":"Chart","script":"return function() return ui.column {} end",)"
                               R"("assets":{"A.glb":")" + base::base64_encode("ay") + R"(","b.png":")" +
                                   base::base64_encode("bee") + R"("}})");
}

TEST_F(MediaTools, WaitingOnBackgroundWorkReadsTheEnginesLists) {
  struct Case {
    std::string reply;
    std::optional<bool> waiting;
    std::string want;
  };
  const std::string waited = "This chat reads as waiting on that work after your turn, until it ends and you're woken.";
  const std::string none =
      "None of those are running background tasks of yours now (they may have ended): nothing is waited on.";
  // The message follows from `matched` and `waiting`. A match gives the waiting text, or "No
  // longer waited on." when waiting is false; without a match the third text is used either way.
  // Missing lists are returned as null. In the last row `matched` is a string, not a list: it is
  // copied into the reply but counts as no match.
  const Case cases[] = {
      {R"({"matched":["t2","t1"],"unmatched":["x"]})", std::nullopt,
       R"({"matched":["t2","t1"],"unmatched":["x"],"message":")" + waited + "\"}"},
      {R"({"matched":["t1"],"unmatched":[]})", false,
       R"({"matched":["t1"],"unmatched":[],"message":"No longer waited on."})"},
      {R"({"matched":[],"unmatched":["t1"]})", false,
       R"({"matched":[],"unmatched":["t1"],"message":")" + none + "\"}"},
      {R"({})", true, R"({"matched":null,"unmatched":null,"message":")" + none + "\"}"},
      {R"({"matched":"t1"})", true, R"({"matched":"t1","unmatched":null,"message":")" + none + "\"}"},
  };
  for (const auto& c : cases) {
    // Replaces the previous row's answer on the same engine, so the calls of all rows can be
    // checked together after the loop.
    engine_->answer("AwaitBackground", c.reply);
    EXPECT_EQ(rt_.run(wait_on(tavik(), {"t1", "t2", "x"}, c.waiting)), c.want);
  }
  const auto calls = engine_->calls();
  // One recorded call for each row and nothing else, so the indexes below match the rows of the
  // table.
  ASSERT_EQ(calls.size(), std::size(cases));
  // The first row left `waiting` out and it is sent as true. The ids go out in the order given,
  // whatever the engine then matches.
  EXPECT_EQ(calls[0].second, R"({"chatId":"c-1","taskIds":["t1","t2","x"],"waiting":true})");
  EXPECT_EQ(calls[1].second, R"({"chatId":"c-1","taskIds":["t1","t2","x"],"waiting":false})");
  engine_->answer("AwaitBackground", "", "This chat has no running agent here");
  // An empty list of ids is not refused by the tool itself: the request still reaches the engine,
  // whose refusal comes back with the method's name in front.
  EXPECT_EQ(rt_.run(wait_on(tavik(), {}, std::nullopt)), "error: AwaitBackground: This chat has no running agent here");
}

}  // namespace
}  // namespace tavik::mcp

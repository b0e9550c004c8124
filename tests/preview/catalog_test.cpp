/*
 * Tests how local servers get lasting names and routes. The registry half turns folders and
 * commands into labels and fingerprints and keeps them in a JSON file; the catalog half takes a
 * full list of listeners at each `replace_local`, matches them to the stored entries, saves the
 * names and publishes a sorted snapshot to its watchers. Identity is meant to outlive ports, pids
 * and restarts, so most catalog tests replace the list and compare ids and host names before and
 * after.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "base/file.hpp"
#include "preview/catalog.hpp"
#include "preview/registry.hpp"
#include "support/temp_dir.hpp"

namespace tavik::preview {
namespace {

namespace fs = std::filesystem;

TEST(PreviewRegistry, SlugsAndUniqueLabels) {
  // ASCII letters are lowered, each run of other characters becomes one dash, and dashes at the
  // ends go. A text with nothing left becomes `project`, and the result is cut at 48 characters.
  EXPECT_EQ(slug("My App"), "my-app");
  EXPECT_EQ(slug("--Hello__World--"), "hello-world");
  // The literal is split because a hex escape takes every hex digit that follows: the `c` of
  // `code` would become part of `\xaf`. The bytes of the two non-ASCII letters count as
  // separators, and the leading dash is trimmed.
  EXPECT_EQ(slug("\xc3\x9cn\xc3\xaf" "code"), "n-code");
  EXPECT_EQ(slug(""), "project");
  EXPECT_EQ(slug("---"), "project");
  EXPECT_EQ(slug("\xc3\x9c\xc3\xaf"), "project");
  EXPECT_EQ(slug(std::string(60, 'A')), std::string(48, 'a'));
  EXPECT_EQ(unique_label("web", {"web"}), "web-2");
  EXPECT_EQ(unique_label("web", {"web", "web-2"}), "web-3");
  const std::string long_one(70, 'a');
  // A free label may keep 58 characters. When it is taken, the base is cut to 48 before the number
  // is added, so the second one is 48 letters and `-2`.
  EXPECT_EQ(unique_label(long_one, {}), std::string(58, 'a'));
  EXPECT_EQ(unique_label(long_one, {std::string(58, 'a')}), std::string(48, 'a') + "-2");
}

TEST(PreviewRegistry, LabelsOfProjectsAndServices) {
  Names names;
  std::set<std::string> used;
  // The root folder has no last component to make a label from, so it gets the fallback, and the
  // real folder named `project` has to take the next number.
  EXPECT_EQ(new_project(names, "/", used).label, "project");
  EXPECT_EQ(new_project(names, "/x/project", used).label, "project-2");
  auto& shop = new_project(names, "/home/me/shop", used);
  EXPECT_EQ(new_service(shop, "HTTP server", "f1", used).label, "shop");
  EXPECT_EQ(new_service(shop, "Vite", "f2", used).label, "shop-vite");
  EXPECT_EQ(new_service(shop, "Vite", "f3", used).label, "shop-vite-2");
  EXPECT_EQ(shop.id.size(), 36u);
  // An argument that equals the listening port does not count, whether it follows `--port` or
  // stands alone. That lets a server keep its identity when it comes back on another port; the
  // folder, by contrast, does count.
  EXPECT_EQ(fingerprint("/a", {"vite", "--port", "5173"}, 5173), fingerprint("/a", {"vite", "--port", "5174"}, 5174));
  EXPECT_EQ(fingerprint("/a", {"serve", "5173"}, 5173), fingerprint("/a", {"serve", "5174"}, 5174));
  EXPECT_NE(fingerprint("/a", {"vite"}, 1), fingerprint("/b", {"vite"}, 1));
  EXPECT_EQ(fingerprint("/a", {"vite"}, 1).size(), 64u);
}

TEST(PreviewRegistry, FileRoundTripAndDamage) {
  testing::TempDir dir;
  const fs::path file = dir / "previews.json";
  // A file that does not exist is no error: the names start empty, with the device label made from
  // the name passed in.
  auto fresh = load_names(file, "Studio Mac");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->device_label, "studio-mac");
  EXPECT_TRUE(fresh->projects.empty());

  Names names{"studio", {{"/p", ProjectName{"id-1", "p", {ServiceName{"id-2", "ab", "p"}}}}}};
  ASSERT_TRUE(save_names(file, names));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole text is compared, so a change in key order or indentation shows up here.
  EXPECT_EQ(text,
            "{\n  \"device_label\": \"studio\",\n  \"projects\": {\n    \"/p\": {\n      \"id\": \"id-1\",\n"
            "      \"label\": \"p\",\n      \"services\": [\n        {\n          \"id\": \"id-2\",\n"
            "          \"fingerprint\": \"ab\",\n          \"label\": \"p\"\n        }\n      ]\n    }\n  }\n}");
  auto back = load_names(file, "Another Name");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, names) << "a stored device label stays";
  // Saving leaves no temporary file of this process behind.
  EXPECT_FALSE(fs::exists(dir / ("previews." + std::to_string(getpid()) + ".tmp")));

  {
    std::ofstream out(file);
    // Arrays may stand for objects, with the values in field order: `["s","f","q"]` is id,
    // fingerprint and label. Unknown keys are passed over, and an empty device label is replaced
    // by the one made from the name given.
    out << R"({"device_label":"","extra":1,"projects":{"/q":["i","q",[["s","f","q"]]]}})";
  }
  auto lenient = load_names(file, "Box");
  ASSERT_TRUE(lenient) << lenient.error().display();
  EXPECT_EQ(lenient->device_label, "box");
  EXPECT_EQ(lenient->projects.at("/q").services.at(0).fingerprint, "f");

  // A damaged file (a power cut leaves an empty one) costs the preview names,
  // never the start: it is set aside as it was and the names start afresh.
  const fs::path aside = dir / "previews.json.unreadable";
  // `{}` is sound JSON but lacks the fields, and the third text has something after the closing
  // brace. The last one needs its length of 10 because it begins with a NUL.
  for (std::string damaged :
       {std::string("{}"), std::string("not json"), std::string(R"({"device_label":"a","projects":{}} x)"),
        std::string(), std::string("\0\x01garbage{", 10)}) {
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged; }
    auto bad = load_names(file, "Box");
    ASSERT_TRUE(bad) << bad.error().display();
    EXPECT_EQ(*bad, (Names{"box", {}})) << damaged;
    // Loading moves the file away and writes no new one in its place; that is left to the next
    // save.
    EXPECT_FALSE(fs::exists(file)) << damaged;
    std::ifstream kept(aside, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), damaged);
    // Without this the next damaged text would be set aside under another name, and the check
    // above would read the old copy.
    fs::remove(aside);
  }
  // A copy set aside earlier stays: the next one goes beside it.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "first"; }
  ASSERT_TRUE(load_names(file, "Box"));
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "second"; }
  ASSERT_TRUE(load_names(file, "Box"));
  EXPECT_EQ(base::read_file(aside).value_or(""), "first");
  EXPECT_EQ(base::read_file(fs::path(aside).concat("-2")).value_or(""), "second");
  EXPECT_EQ(save_names("previews.json", names).error().display(), "preview registry has no parent directory");
}

// Builds a listener of chat `c1`. Tests pass a later `started` when they mean the same server
// after a restart.
Listener listener(std::uint32_t pid, SocketAddress addr, std::vector<std::string> command, fs::path cwd = "/p",
                  std::uint64_t started = 1000) {
  Listener l;
  l.pid = pid;
  l.addr = addr;
  l.command = std::move(command);
  l.cwd = std::move(cwd);
  l.started_at = started;
  l.has_origin = true;
  l.chat_id = "c1";
  return l;
}

SocketAddress v4(std::uint16_t port) { return SocketAddress::ipv4({127, 0, 0, 1}, port); }
SocketAddress v6(std::uint16_t port) {
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return SocketAddress::ipv6(one, port);
}

struct CatalogFixture : ::testing::Test {
  // Declared before `catalog`, whose initializer uses it; the folder is therefore also removed
  // after the catalog is gone.
  testing::TempDir dir;
  std::shared_ptr<Catalog> catalog = *Catalog::load(dir / "previews.json", "dev-1", "Studio");
};

TEST_F(CatalogFixture, PublishesOneRoutePerProjectAndPortWithStableIdentities) {
  // `has_changed()` tells of a publication since the last `borrow_and_update()`, which is why the
  // receiver is brought up to date before each check that expects silence.
  auto rx = catalog->watch();
  ASSERT_TRUE(catalog->replace_local({{"/p", listener(10, v4(5173), {"node", "vite"})},
                                      {"/p", listener(10, v6(5173), {"node", "vite"})},
                                      {"/p", listener(11, v4(3000), {"node", "api-server.js"})},
                                      {"/p", listener(12, v6(3000), {"vite"}, "/p", 500)},
                                      {"/p/docs", listener(13, v4(4000), {"python3", "-m", "http.server"}, "/p/docs")}}));
  auto snap = catalog->snapshot();
  // Five listeners make three services: pid 10 on both loopback families is one route, pids 11 and
  // 12 compete for port 3000, and the docs server has a project of its own.
  ASSERT_EQ(snap.services.size(), 3u);
  EXPECT_EQ(snap.proxy_port, 7331);
  // Sorted by project, primary frameworks first, then by host name.
  EXPECT_EQ(snap.services[0].name, "Vite");
  EXPECT_EQ(snap.services[0].port, 3000) << "the higher score wins the port";
  EXPECT_EQ(snap.services[0].pid, 12u);
  EXPECT_EQ(snap.services[1].name, "Vite");
  EXPECT_EQ(snap.services[1].port, 5173);
  EXPECT_EQ(snap.services[2].name, "Docs");
  EXPECT_EQ(snap.services[2].hostname, "studio.docs.localhost");
  EXPECT_EQ(snap.services[2].process, "python3 -m http.server");
  EXPECT_EQ(snap.services[0].project_name, "p");
  EXPECT_EQ(snap.services[0].chat_id, "c1");
  EXPECT_TRUE(snap.services[0].tavik_owned);
  EXPECT_EQ(catalog->by_hostname(snap.services[1].hostname)->id, snap.services[1].id);
  EXPECT_FALSE(catalog->by_hostname("Studio.P.localhost"));
  // Of the two addresses of pid 10, the route connects to the IPv4 one.
  EXPECT_EQ(catalog->local_route(snap.services[1].id)->listener.addr, v4(5173));

  // The same servers restarted on other ports keep their ids and host names.
  const auto before = snap.services;
  EXPECT_TRUE(rx.has_changed());
  (void)rx.borrow_and_update();
  ASSERT_TRUE(catalog->replace_local({{"/p", listener(20, v4(5174), {"node", "vite", "--port", "5174"}, "/p", 2000)},
                                      {"/p", listener(22, v6(3001), {"vite", "--port", "3001"}, "/p", 2000)},
                                      {"/p/docs", listener(23, v4(4000), {"python3", "-m", "http.server"}, "/p/docs", 2000)}}));
  snap = catalog->snapshot();
  ASSERT_EQ(snap.services.size(), 3u);
  // Id and host name are joined into one string, so an entry matches only if both stayed the same.
  std::set<std::string> ids_before, ids_after;
  for (auto& s : before) ids_before.insert(s.id + s.hostname);
  for (auto& s : snap.services) ids_after.insert(s.id + s.hostname);
  EXPECT_EQ(ids_after.size(), 3u);
  // "vite" with and without "node" in front are two commands: only the
  // docs server is matched across this restart for sure.
  EXPECT_TRUE(ids_before.contains(snap.services[2].id + snap.services[2].hostname));

  // An unchanged update wakes nobody; an empty one clears the routes.
  (void)rx.borrow_and_update();
  auto same = catalog->snapshot();
  // The port and the missing error are what the catalog already holds, so this call changes
  // nothing.
  catalog->set_proxy_status(7331, std::nullopt);
  EXPECT_FALSE(rx.has_changed());
  ASSERT_TRUE(catalog->replace_local({}));
  EXPECT_TRUE(catalog->snapshot().services.empty());
  EXPECT_TRUE(rx.has_changed());
  (void)rx.borrow_and_update();
  ASSERT_TRUE(catalog->replace_local({}));
  EXPECT_FALSE(rx.has_changed());
  catalog->set_proxy_status(40000, "Local previews could not start: x");
  EXPECT_EQ(catalog->snapshot().error, "Local previews could not start: x");
  EXPECT_EQ(catalog->snapshot().proxy_port, 40000);
}

TEST_F(CatalogFixture, TwoCopiesOfOneCommandAndTheRunningProcessKeepsItsEntry) {
  ASSERT_TRUE(catalog->replace_local({{"/p", listener(10, v4(3000), {"node", "server.js"})},
                                      {"/p", listener(11, v4(3001), {"node", "server.js"})}}));
  auto first = catalog->snapshot().services;
  ASSERT_EQ(first.size(), 2u);
  // Both commands have one fingerprint, yet each process needs a route of its own, so two entries
  // are made under the project.
  EXPECT_NE(first[0].hostname, first[1].hostname);
  EXPECT_EQ(first[0].name, "Node HTTP server");
  // Pid 11 alone now: it keeps its own entry though pid 10's, with the same
  // fingerprint, comes first in the registry.
  const std::string eleven = first[0].pid == 11 ? first[0].id : first[1].id;
  ASSERT_TRUE(catalog->replace_local({{"/p", listener(11, v4(3001), {"node", "server.js"})}}));
  EXPECT_EQ(catalog->snapshot().services.at(0).id, eleven);
}

TEST_F(CatalogFixture, OnlyTheFirst256ListenersAreRouted) {
  std::vector<std::pair<fs::path, Listener>> many;
  // The pids run from 100 to 356, so pid 356 is the one listener past the limit.
  for (std::uint16_t i = 0; i < 257; ++i) many.push_back({"/p", listener(100 + i, v4(10000 + i), {"srv"}, "/p", 1000 + i)});
  ASSERT_TRUE(catalog->replace_local(many));
  EXPECT_EQ(catalog->snapshot().services.size(), 256u);
  EXPECT_FALSE(catalog->local_route(catalog->snapshot().services.back().id)->listener.pid == 356);
}

TEST_F(CatalogFixture, AFailedSaveKeepsThePreviousRoutes) {
  ASSERT_TRUE(catalog->replace_local({{"/p", listener(10, v4(3000), {"srv"})}}));
  const auto before = catalog->snapshot();
  // The registry's folder becomes a file: the next save cannot happen.
  fs::remove_all(dir.path());
  std::ofstream(dir.path()) << "x";
  auto failed = catalog->replace_local({{"/q", listener(11, v4(3001), {"srv"}, "/q")}});
  EXPECT_FALSE(failed);
  EXPECT_EQ(catalog->snapshot(), before);
  // The folder comes back so that the next save can work. `/q` is not in the update that follows,
  // so its name can reach the file only from what the catalog kept in memory after the failed
  // save.
  fs::remove(dir.path());
  fs::create_directories(dir.path());
  ASSERT_TRUE(catalog->replace_local({{"/r", listener(12, v4(3002), {"srv"}, "/r")}}));
  EXPECT_EQ(catalog->snapshot().services.at(0).project_cwd, "/r");
  auto saved = load_names(dir / "previews.json", "Studio");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->projects.contains("/q")) << "the unsaved entry reaches the file with the next save";
}

}  // namespace
}  // namespace tavik::preview

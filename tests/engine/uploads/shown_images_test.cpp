// Images and visuals in the upload store on real folders: shown images are
// checked by content and size, visuals stored and removed with their assets,
// generated images copied only from inside the agent's folder and only as
// they were, and a chat's images read without leaving its folder.

#include "engine/uploads/shown_images.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/hash.hpp"
#include "engine/outcome.hpp"
#include "support/fifo.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;
using tavik::testing::TempDir;
using tavik::testing::write_file;
using tavik::testing::names_in;
using tavik::testing::up_to_root;
using tavik::testing::file_bytes;
using tavik::testing::outcome;

// A 1x1 PNG.
const std::string kPng = *base::base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
// The space after `\xE0` ends the hex escape; an `a` directly behind it would be read as another
// digit. The first three bytes are enough to be taken for a JPEG, but no size can be read from the
// rest.
const std::string kJpegHead = "\xFF\xD8\xFF\xE0 a jpeg, or its start";

// A PNG header claiming width x height (the size is read from it alone).
std::string png_header(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  // The length is passed because the literal begins with NUL bytes, at which a plain C string
  // would end. The 0x0d is the chunk's data length, 13: two sides of four bytes and the five bytes
  // added after them.
  out += std::string("\0\0\0\x0dIHDR", 8);
  // PNG stores the sides with the high byte first, so 4097 becomes 00 00 10 01.
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  out += std::string("\x08\x06\0\0\0", 5);
  out += std::string("\0\0\0\0", 4);  // CRC, not checked by the size reader
  return out;
}

// A GIF of exactly `size` bytes whose screen is width x height.
std::string gif(std::uint16_t width, std::uint16_t height, std::size_t size) {
  std::string out = "GIF89a";
  // GIF stores the sides with the low byte first, so 4097 becomes 01 10.
  for (std::uint16_t v : {width, height}) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
  out += std::string("\0\0\0", 3);
  // The header built so far is 13 bytes long, so a smaller `size` would cut into it; the zeros
  // behind it are padding to reach a size limit exactly.
  out.resize(size, '\0');
  return out;
}

// This relies on temporary files having names that start with `.tmp`. If the store used another
// prefix, the check would pass without proving anything.
bool no_temporary_files(const fs::path& dir) {
  for (const auto& name : names_in(dir))
    if (name.starts_with(".tmp")) return false;
  return true;
}

class ShownImagesTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_ / "uploads"; }

  // `uploads_` is initialised from `tmp_`, so `tmp_` has to be declared first. `root()` must name
  // the same folder that is handed to the store here.
  TempDir tmp_;
  std::shared_ptr<Uploads> uploads_ = Uploads::from_root_with_fallback(tmp_ / "uploads", std::nullopt);
};

TEST(ImageSniffing, ByTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> extension;
  };
  // Near misses sit beside the matches: a PNG needs all eight signature bytes, and a WebP needs
  // twelve, with its tag at offset 8 behind four size bytes. The explicit lengths keep the NULs in
  // those literals.
  const Case kCases[] = {
      {kPng, "png"},
      {"\x89PNG\r\n\x1a", std::nullopt},  // one byte short
      {"\xFF\xD8\xFF", "jpg"},
      {std::string("RIFF\0\0\0\0WEBP", 12), "webp"},
      {std::string("RIFF\0\0\0\0WEB", 11), std::nullopt},
      {"GIF87a", "gif"},
      {"GIF89a", "gif"},
      {"GIF88a", std::nullopt},
      {"<svg/>", std::nullopt},
  };
  for (const auto& c : kCases) {
    auto kind = uploads::sniff_image(c.bytes);
    EXPECT_EQ(kind ? std::optional(kind->extension) : std::nullopt, c.extension) << c.bytes;
  }
}

TEST_F(ShownImagesTest, ShownImagesAreCheckedByContentAndSize) {
  constexpr std::size_t kMax = uploads::kMaxImageBytes;
  struct Case {
    std::string bytes, want;
  };
  // Each limit is tried at its last allowed value and one above, and the side limit on width and
  // height separately. The last three have a known signature but no readable size, so they get
  // past the type check and fail at the next step.
  const Case kCases[] = {
      {kPng, "ok"},
      {gif(4096, 100, kMax), "ok"},
      {gif(4096, 100, kMax + 1), "an image is at most 10 MB"},
      {gif(4097, 100, 64), "a 4097x100 image; images show at most 4096 pixels on a side, so downscale it first"},
      {png_header(300, 4097), "a 300x4097 image; images show at most 4096 pixels on a side, so downscale it first"},
      {"plain text that says it is a .png", "not a PNG, JPEG, WebP, or GIF image"},
      {kPng.substr(0, 8), "unreadable png image: "},
      {kJpegHead, "unreadable jpg image: "},
      {std::string("RIFF\0\0\0\0WEBPVP8 junk", 20), "unreadable webp image: invalid WebP header"},
  };
  // Every case is offered as `a.png`, GIF data included, so the name given cannot be what decides
  // the type. Only the start of the message is compared because some messages go on with a detail.
  for (const auto& c : kCases) {
    auto stored = uploads_->store_shown_image("img:1", "a.png", c.bytes);
    const std::string got = outcome(stored);
    EXPECT_TRUE(got.starts_with(c.want)) << got << " / " << c.want;
  }
  auto stored = uploads_->store_shown_image("img:abc", "My shot (2).png", kPng);
  ASSERT_TRUE(stored) << stored.error().display();
  // The file is named after the id, with the colon turned into an underscore, while the caller's
  // name is cleaned and only reported back. In `My shot (2).png` the space and both brackets each
  // become one underscore.
  EXPECT_EQ(stored->path, root() / "img_abc-image.png");
  EXPECT_EQ(stored->name, "My_shot__2_.png");
  EXPECT_EQ(stored->mime_type, "image/png");
  EXPECT_EQ(stored->bytes, kPng.size());
  EXPECT_EQ(file_bytes(stored->path), kPng);
  struct stat st {};
  ASSERT_EQ(::stat(stored->path.c_str(), &st), 0);
  // Only the owner may read or write a stored image, whatever the umask of the process would have
  // allowed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same id again replaces the image.
  const std::string other = gif(2, 2, 40);
  auto again = uploads_->store_shown_image("img:abc", "x", other);
  ASSERT_TRUE(again);
  // The ending follows the new bytes, which are a GIF, as the name `x` has none to offer.
  EXPECT_EQ(again->path, root() / "img_abc-image.gif");
  EXPECT_TRUE(no_temporary_files(root()));
}

TEST_F(ShownImagesTest, VisualsAreStoredWithTheirAssetsAndRemoved) {
  // Without assets only the script is written.
  ASSERT_TRUE(uploads_->store_visual_assets("v:7k2", {}));
  auto script = uploads_->store_visual("v:7k2", "print(1)");
  ASSERT_TRUE(script) << script.error().display();
  EXPECT_EQ(*script, (root() / "v_7k2-visual.luau").string());
  // The script is alone in the folder, so an empty asset list does not even leave a manifest.
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"v_7k2-visual.luau"});
  uploads_->remove_visual("v:7k2");
  EXPECT_TRUE(names_in(root()).empty());

  // Names that clean alike write one file; the manifest lists each as given.
  ASSERT_TRUE(uploads_->store_visual_assets("v:1", {{"a/b.png", "first"}, {"b.png", "second"}, {"c d.json", "{}"}}));
  ASSERT_TRUE(uploads_->store_visual("v:1", "print(2)"));
  ASSERT_TRUE(uploads_->store_visual("v:2", "print(3)"));
  // Three assets give three entries but two files: `a/b.png` loses its folder part and becomes
  // `b.png`, which the next asset then overwrites. The manifest holds the cleaned names, which are
  // the ones removal needs to find the files.
  EXPECT_EQ(file_bytes(root() / "v_1-assets.json"), R"(["b.png","b.png","c_d.json"])");
  EXPECT_EQ(file_bytes(root() / "v_1-asset-b.png"), "second");
  EXPECT_EQ(file_bytes(root() / "v_1-asset-c_d.json"), "{}");
  // The manifest names `b.png` twice, so removal has to put up with a file it has already deleted.
  // The script of `v:2` shows that only the files of the given id go.
  uploads_->remove_visual("v:1");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"v_2-visual.luau"});
  uploads_->remove_visual("v:never");  // nothing there: nothing happens
}

TEST_F(ShownImagesTest, AVisualWhoseAssetCannotBeStoredLeavesNothing) {
  // A folder where the second asset goes: renaming over it fails.
  fs::create_directories(root() / "v_3-asset-b.png" / "in-the-way");
  auto stored = uploads_->store_visual_assets("v:3", {{"a.png", "A"}, {"b.png", "B"}, {"c.png", "C"}});
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().display().starts_with("failed to persist temporary file: ")) << stored.error().display();
  // `a.png` was listed before the failing asset, yet neither it nor a manifest is left. What stays
  // is the folder that was there beforehand.
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"v_3-asset-b.png"});
  // A manifest that is no list of names removes no assets.
  write_file(root() / "v_4-asset-a.png", "A");
  write_file(root() / "v_4-assets.json", "{not json");
  uploads_->remove_visual("v:4");
  // The asset stays because removal learns from the manifest which assets belong to a visual; it
  // does not go by the shared file name prefix. The unreadable manifest itself is still deleted.
  EXPECT_TRUE(fs::exists(root() / "v_4-asset-a.png"));
  EXPECT_FALSE(fs::exists(root() / "v_4-assets.json"));
  // Nor does a FIFO in the manifest's place, which is never waited on.
  write_file(root() / "v_5-asset-a.png", "A");
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here, so a plain open would hang the test.
  const tavik::testing::Fifo fifo(root() / "v_5-assets.json");
  uploads_->remove_visual("v:5");
  EXPECT_TRUE(fs::exists(root() / "v_5-asset-a.png"));
  EXPECT_FALSE(fs::exists(root() / "v_5-assets.json"));
}

class GeneratedImagesTest : public ShownImagesTest {
 protected:
  // Member initialisers run before the constructor's body, so `folder_` already has its value when
  // the folder is created.
  GeneratedImagesTest() { fs::create_directories(folder_); }
  EngineResult<StoredImage> import(const fs::path& source, std::string_view key = "k") {
    return uploads_->import_generated_image(source.string(), folder_, key);
  }
  // The key appears in the file name only as its SHA-256 in hex, so characters such as the colons
  // in `chat:call-1:image` never reach the file system.
  fs::path target(std::string_view key, std::string_view ext) const {
    return root() / (base::sha256_hex(key) + "-generated." + std::string(ext));
  }
  fs::path folder_ = tmp_ / "codex" / "generated_images";
};

TEST_F(GeneratedImagesTest, AnImageInsideTheFolderIsCopiedUnderItsKey) {
  write_file(folder_ / "session" / "pic.png", kPng);
  auto stored = import(folder_ / "session" / "pic.png", "chat:call-1:image");
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->path, target("chat:call-1:image", "png"));
  EXPECT_EQ(stored->name, "generated.png");
  EXPECT_EQ(stored->mime_type, "image/png");
  EXPECT_EQ(stored->bytes, kPng.size());
  EXPECT_EQ(file_bytes(stored->path), kPng);
  // The same key again replaces the copy; a link inside the folder to a
  // file inside it is fine.
  write_file(folder_ / "session" / "pic2.png", kPng + "more");
  // The added bytes after the PNG tell the new copy from the old one. The link is accepted because
  // what it points to lies inside the folder too.
  fs::create_symlink(folder_ / "session" / "pic2.png", folder_ / "alias.png");
  auto again = import(folder_ / "alias.png", "chat:call-1:image");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->path, stored->path);
  EXPECT_EQ(file_bytes(again->path), kPng + "more");
  // The largest size passes.
  write_file(folder_ / "large.gif", gif(10, 10, uploads::kMaxGeneratedBytes));
  EXPECT_EQ(outcome(import(folder_ / "large.gif", "large")), "ok");
  EXPECT_EQ(fs::file_size(target("large", "gif")), uploads::kMaxGeneratedBytes);
}

TEST_F(GeneratedImagesTest, WhatIsNotAPlainImageInsideTheFolderIsRefused) {
  TempDir outside;
  write_file(outside / "secret.png", kPng);
  write_file(folder_ / "notes.png", "text, not a picture");
  write_file(folder_ / "huge.png", kPng);
  // Growing the file fills it with zeros behind a valid PNG, so its size is the only ground for
  // refusing it.
  fs::resize_file(folder_ / "huge.png", uploads::kMaxGeneratedBytes + 1);
  fs::create_symlink(outside / "secret.png", folder_ / "link.png");
  fs::create_directories(folder_ / "sub");
  const std::string kChanged = "Generated image source is invalid or changed";
  struct Case {
    std::string source, want;
  };
  // The fourth path starts with the folder's own name and climbs out through `..`, so comparing
  // path prefixes as text would let it pass. A file that does not exist is reported as an I/O
  // error, apart from the refusals.
  const Case kCases[] = {
      {"", kChanged},
      {"session/pic.png", kChanged},
      {(folder_ / "link.png").string(), kChanged},
      {(up_to_root(folder_) / outside.path().relative_path() / "secret.png").string(), kChanged},
      {(outside / "secret.png").string(), kChanged},
      {folder_.string(), kChanged},
      {(folder_ / "sub").string(), kChanged},
      {(folder_ / "notes.png").string(), kChanged},
      {(folder_ / "huge.png").string(), kChanged},
      {(folder_ / "gone.png").string(), "io: "},
      {(folder_ / "pipe.png").string(), kChanged},
      // Cut at the NUL, the path would name a plain image inside the folder.
      {(folder_ / "x.png").string() + std::string("\0.gif", 5), kChanged},
  };
  // The file has to be a real image: if the path were cut at its NUL, the import would then
  // succeed and the case would fail visibly.
  write_file(folder_ / "x.png", kPng);
  const tavik::testing::Fifo fifo(folder_ / "pipe.png");
  for (const auto& c : kCases) {
    auto stored = uploads_->import_generated_image(c.source, folder_, "k");
    const std::string got = outcome(stored);
    EXPECT_TRUE(got.starts_with(c.want)) << c.source << ": " << got;
  }
  // Every case above was refused, so the store must still be empty; an import that succeeded
  // before this line would break the check.
  EXPECT_TRUE(names_in(root()).empty());
  // The source is a good image this time, so the error can only come from the folder that does not
  // exist.
  EXPECT_EQ(outcome(uploads_->import_generated_image((folder_ / "x.png").string(), tmp_ / "no-folder", "k")).substr(0, 4),
            "io: ");
}

TEST(SameFileState, EveryFieldCounts) {
  TempDir dir;
  write_file(dir / "f", "x");
  struct stat base {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &base), 0);
  EXPECT_TRUE(uploads::same_file_state(base, base));
  // Each entry changes a single field, so a comparison that forgot one fails at that entry's
  // index. The change time matters because a program can set a file's modification time back, but
  // doing so updates the change time. The last entry swaps only the file type bits and keeps the
  // permissions.
  const std::vector<std::function<void(struct stat&)>> changes = {
      [](struct stat& s) { s.st_dev += 1; },          [](struct stat& s) { s.st_ino += 1; },
      [](struct stat& s) { s.st_ctim.tv_nsec += 1; }, [](struct stat& s) { s.st_ctim.tv_sec += 1; },
      [](struct stat& s) { s.st_size += 1; },         [](struct stat& s) { s.st_mtim.tv_nsec += 1; },
      [](struct stat& s) { s.st_mtim.tv_sec += 1; },
      [](struct stat& s) { s.st_mode = (s.st_mode & ~S_IFMT) | S_IFDIR; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each round keeps the changes from adding up, which would hide a field that
    // is not compared.
    struct stat changed = base;
    changes[i](changed);
    EXPECT_FALSE(uploads::same_file_state(base, changed)) << i;
    EXPECT_FALSE(uploads::same_file_state(changed, base)) << i;
  }
}

// A chat's images: only regular image files inside its folder, reached
// without any link, whose content is what their name says.
TEST(ChatImages, OnlyImagesInsideTheChatsFolder) {
  TempDir root;
  TempDir outside;
  const fs::path folder = root / "project";
  write_file(folder / "shots" / "a.png", kPng);
  write_file(folder / "fake.png", "GIF89a and more");
  write_file(folder / "photo.png", kJpegHead);
  write_file(folder / "notes.txt", "text");
  write_file(folder / "icon.svg", "<svg/>");
  write_file(outside / "b.png", kPng);
  fs::create_symlink(outside / "b.png", folder / "link.png");
  fs::create_directory_symlink(outside.path(), folder / "linked");
  // This link stays within the chat's folder and is still refused below, unlike in the import of
  // generated images, where such a link is followed.
  fs::create_directory_symlink(folder / "shots", folder / "inner");
  write_file(folder / "big.png", kPng);
  fs::resize_file(folder / "big.png", uploads::kMaxImageBytes + 1);
  fs::create_directory_symlink(folder, root / "via-link");
  // Nobody ever writes to it: a read that opened it waiting would hang here.
  const tavik::testing::Fifo fifo(folder / "pipe.png");
  const std::string kOutside = "Image is outside the chat's folder, or behind a link";
  struct Case {
    std::string path, want;
  };
  // A `..` is fine as long as the path ends up inside the folder without passing a link. A file
  // that does not exist gets the same answer as one outside, so the reply does not tell the two
  // apart. `fake.png` and `photo.png` hold accepted types and fail only because their names
  // promise another.
  const Case kCases[] = {
      {(folder / "shots" / "a.png").string(), "ok"},
      {(folder / "shots" / ".." / "shots" / "a.png").string(), "ok"},
      {(up_to_root(folder) / outside.path().relative_path() / "b.png").string(), kOutside},
      {(folder / ".." / "project" / "shots" / "a.png").string(), "ok"},
      {(outside / "b.png").string(), kOutside},
      {(folder / "link.png").string(), kOutside},
      {(folder / "linked" / "b.png").string(), kOutside},
      {(folder / "inner" / "a.png").string(), kOutside},
      {folder.string(), kOutside},
      {"shots/a.png", kOutside},
      {"", kOutside},
      {(folder / "missing.png").string(), kOutside},
      {(folder / "shots").string(), "Image is not a file"},
      {(folder / "pipe.png").string(), "Image is not a file"},
      // Cut at the NUL, the path would name a.png.
      {(folder / "shots" / "a.png").string() + std::string("\0.gif", 5), "Image path holds a NUL character"},
      {(folder / "big.png").string(), "Image is too large"},
      {(folder / "notes.txt").string(), "Not a PNG, JPEG, WebP, or GIF image"},
      {(folder / "icon.svg").string(), "Not a PNG, JPEG, WebP, or GIF image"},
      {(folder / "fake.png").string(), "Image content doesn't match its name"},
      {(folder / "photo.png").string(), "Image content doesn't match its name"},
  };
  for (const auto& c : kCases) {
    auto chunk = uploads::read_chat_image_chunk(c.path, 0, folder);
    EXPECT_EQ(outcome(chunk), c.want) << c.path;
  }
  // A chat folder named through a link reads the same files, by either name.
  EXPECT_EQ(outcome(uploads::read_chat_image_chunk((root / "via-link" / "shots" / "a.png").string(), 0, root / "via-link")), "ok");
  // Links in the path of the chat's folder itself are allowed, so the folder and the image may be
  // named by different routes; the ban covers only what lies below the folder.
  EXPECT_EQ(outcome(uploads::read_chat_image_chunk((folder / "shots" / "a.png").string(), 0, root / "via-link")), "ok");

  auto chunk = uploads::read_chat_image_chunk((folder / "shots" / "a.png").string(), 0, folder);
  ASSERT_TRUE(chunk);
  // The data is base64, but the size counts the decoded bytes. The image is small enough to come
  // in one chunk, so the first one is already marked as the last.
  EXPECT_EQ(*chunk, (AttachmentChunk{"a.png", "image/png", base::base64_encode(kPng), kPng.size(), true}));
  auto past = uploads::read_chat_image_chunk((folder / "shots" / "a.png").string(), 1000, folder);
  ASSERT_TRUE(past);
  // An offset behind the end is no error here: it gives an empty last chunk that still carries the
  // name, type and full size.
  EXPECT_EQ(*past, (AttachmentChunk{"a.png", "image/png", "", kPng.size(), true}));
}

}  // namespace
}  // namespace tavik::engine

// The upload store on real folders: chunked uploads and their commit, the
// sweep of abandoned uploads, pending references and local copies, chunked
// reads that stay inside the store, and the text helpers the document host
// rewrites attachment references with.

#include "engine/uploads/uploads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// Uses lstat, so a link is judged by its own mode and not by its target's. The mask keeps the
// permission bits plus setuid, setgid and sticky, so a stray special bit also fails a comparison.
// A path that cannot be read gives 0, which matches neither 0700 nor 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// "ok" or the refusal's display text.
using tavik::testing::outcome;

// The stored name of upload `id`'s file, given its cleaned name: an id
// longer than its 8-character prefix adds part of its digest.
std::string stored(std::string_view id, std::string_view clean) {
  // Holds for ids longer than 8 characters. An id of 8 or fewer is stored without a digest, as
  // "abcdefgh-x.png" is in CommittedNamesAreCleaned, so that test spells such names out.
  return std::string(id.substr(0, 8)) + "-" + base::sha256_hex(id).substr(0, 8) + "-" + std::string(clean);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own TempDir and its
// own store object.
class UploadsTest : public ::testing::Test {
 protected:
  // Must name the same folder that uploads_ is built on below: tests plant files under it and
  // compare returned paths with it.
  fs::path root() const { return tmp_ / "profile" / "uploads"; }
  // An open upload keeps its chunks in a folder named by its id under tmp. Commit removes that
  // folder on success, so its existence tells whether the upload is still open.
  fs::path upload(std::string_view id) const { return root() / "tmp" / std::string(id); }

  // Declared before uploads_ because that member's initializer reads it. Members are destroyed in
  // reverse order, so the store goes before the folder it works in.
  TempDir tmp_;
  // The second folder is the fallback: LocalCopiesAreFoundByTheirStoredName plants a file in "old"
  // and expects it to be found there.
  std::shared_ptr<Uploads> uploads_ = Uploads::from_root_with_fallback(tmp_ / "profile" / "uploads", tmp_ / "old");
};

TEST(UploadNames, SafeFileName) {
  struct Case {
    std::string_view in, want;
  };
  // A slash separates components and the last real one is kept, while a backslash is an ordinary
  // character that becomes an underscore. Replacement goes by character, not byte: the two bytes
  // of the accented letter give one underscore. A name with nothing usable left, such as "a/..",
  // becomes "upload".
  const Case kCases[] = {
      {"My photo (1).png", "My_photo__1_.png"},
      {"../../x.png", "x.png"},
      {"a/b/", "b"},
      {"a/b/.", "b"},
      {"..", "upload"},
      {".", "upload"},
      {"/", "upload"},
      {"", "upload"},
      {"a/..", "upload"},
      {"caf\xc3\xa9.txt", "caf_.txt"},
      {"back\\slash.txt", "back_slash.txt"},
      {"ok-name_1.tar.gz", "ok-name_1.tar.gz"},
  };
  for (const auto& c : kCases) EXPECT_EQ(uploads::safe_file_name(c.in), c.want) << c.in;
  // The last 80 characters stay, so the extension survives.
  const std::string long_name = std::string(96, 'a') + ".png";
  // The name has 96 + 4 = 100 characters, so the first 20 are dropped and 76 letters plus ".png"
  // remain.
  EXPECT_EQ(uploads::safe_file_name(long_name), long_name.substr(20));
}

TEST(UploadNames, ImageTypeByName) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> want;
  };
  // Extensions match in any case. A name that is only an extension (".png"), one without a dot,
  // and one that is not valid UTF-8 have no image type.
  const Case kCases[] = {
      {"/a/b.png", "image/png"}, {"x.PNG", "image/png"},       {"x.JpEg", "image/jpeg"}, {"x.jpg", "image/jpeg"},
      {"x.gif", "image/gif"},    {"x.webp", "image/webp"},     {"x.svg", "image/svg+xml"}, {"x.bmp", "image/bmp"},
      {"x.tif", "image/tiff"},   {"x.tiff", "image/tiff"},     {"x.avif", "image/avif"}, {"x.heic", "image/heic"},
      {".png", std::nullopt},    {"..", std::nullopt},         {"x.pdf", std::nullopt},  {"png", std::nullopt},
      {"x.", std::nullopt},      {"\xff.png", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(uploads::image_mime_for_name(c.name), c.want) << c.name;
}

TEST(UploadNames, LexicalComponents) {
  using V = std::vector<std::string>;
  EXPECT_EQ(uploads::lexical_components("/a/./b//c/"), (V{"/", "a", "b", "c"}));
  // The third ".." has nothing left to remove and is dropped at the root, so the result is "/" and
  // "c" and never climbs higher.
  EXPECT_EQ(uploads::lexical_components("/a/b/../../../c"), (V{"/", "c"}));
  EXPECT_EQ(uploads::lexical_components("/"), (V{"/"}));
  // A relative path has no components here. Together with the last check below, where an empty
  // outer list contains nothing, this keeps relative paths from counting as inside a folder.
  EXPECT_EQ(uploads::lexical_components("a/b"), V{});
  EXPECT_EQ(uploads::lexical_components(""), V{});
  EXPECT_TRUE(uploads::strictly_contains(V{"/", "a"}, V{"/", "a", "b"}));
  EXPECT_FALSE(uploads::strictly_contains(V{"/", "a"}, V{"/", "a"}));
  // Components are compared whole, so "/a" does not contain "/ab", as a plain text prefix check
  // would claim.
  EXPECT_FALSE(uploads::strictly_contains(V{"/", "a"}, V{"/", "ab"}));
  EXPECT_FALSE(uploads::strictly_contains(V{}, V{"/", "a"}));
}

TEST(UploadNames, AttachmentLines) {
  // Mixes the forms a list line can take: a CRLF heading, blank lines between items, and white
  // space around an item. "-/c/three.png" lacks the space after the dash and "-   " names nothing,
  // so neither counts. The plain line between them does not end the list, since "/d/four.png" is
  // still found.
  const std::string text =
      "look at these\n\nAttached images (local files \xe2\x80\x94 open them to view):\r\n- /a/one.png\r\n\n  - /b/two.png "
      "\n-/c/three.png\nnot a list line\n-   \n- /d/four.png";
  EXPECT_EQ(uploads::attachment_lines_in(text), (std::vector<std::string>{"/a/one.png", "/b/two.png", "/d/four.png"}));
  // Without a heading, dashed lines are ordinary text and give no attachments.
  EXPECT_TRUE(uploads::attachment_lines_in("- /a.png\n- /b.png").empty());
  // The earlier of the two headings starts the list.
  EXPECT_EQ(uploads::attachment_lines_in("- /x\nAttached files (local files):\n- /y\nAttached images (local files):\n- /z"),
            (std::vector<std::string>{"/y", "/z"}));
}

TEST(UploadNames, RewritingAReference) {
  // The ampersand matters: in an attribute the reference appears as "a&amp;b.png", in a list line
  // as it is. Rewriting has to find both spellings, so the text below carries one of each.
  const std::string ref = "pending://u1/a&b.png";
  const std::string text = "<img " + uploads::image_attribute(ref) + "/>\n- " + ref;
  EXPECT_EQ(uploads::image_attribute(ref), "image=\"pending://u1/a&amp;b.png\"");
  EXPECT_EQ(uploads::rewrite_pending_ref(text, ref, "/s/u1-a_b.png"), "<img image=\"/s/u1-a_b.png\"/>\n- /s/u1-a_b.png");
  // Line breaks are escaped as numeric references along with the markup characters, so a name
  // holding them stays on one line inside the attribute.
  EXPECT_EQ(uploads::image_attribute("<'\"\n\r>"), "image=\"&lt;&apos;&quot;&#10;&#13;&gt;\"");
  EXPECT_EQ(uploads::rewrite_pending_ref("nothing here", ref, "/x"), "nothing here");
}

TEST_F(UploadsTest, UploadIdsAreCheckedFirst) {
  // The same refusal is expected from append and commit. For commit this shows that the id is
  // checked before the upload is looked up, as an unknown but valid id gives "Unknown or expired
  // upload".
  const std::string kInvalid = "Invalid upload id";
  for (const std::string& id : {std::string(65, 'a'), std::string(), std::string("a.b"), std::string("a/b"),
                               std::string("..")}) {
    EXPECT_EQ(outcome(uploads_->append(id, "QQ==", 0)), kInvalid) << id;
    EXPECT_EQ(outcome(uploads_->commit(id, "x.txt")), kInvalid) << id;
  }
  // 64 characters is the longest id accepted; the 65 in the list above is one too many.
  EXPECT_EQ(outcome(uploads_->append(std::string(64, 'a'), "QQ==", 0)), "ok");
  EXPECT_FALSE(fs::exists(root() / "tmp" / "a.b"));
}

TEST_F(UploadsTest, ChunkIndexesFollowOnAndAreBounded) {
  // With no index given, each append takes the one after the largest present: 0, 1, 2. Append
  // takes any text, since base64 is only checked at commit.
  ASSERT_TRUE(uploads_->append("u1", "AA", std::nullopt));
  ASSERT_TRUE(uploads_->append("u1", "BB", std::nullopt));
  ASSERT_TRUE(uploads_->append("u1", "CC", std::nullopt));
  EXPECT_EQ(names_in(upload("u1")), (std::vector<std::string>{"0.b64", "1.b64", "2.b64"}));
  EXPECT_EQ(outcome(uploads_->append("u2", "QQ==", 1'000'000)), "ok");
  // 1,000,000 is the last index allowed. The refused chunk leaves no file behind, so the folder
  // still lists just the first one.
  EXPECT_EQ(outcome(uploads_->append("u2", "QQ==", 1'000'001)), "Invalid chunk index");
  EXPECT_EQ(names_in(upload("u2")), std::vector<std::string>{"1000000.b64"});
  // Without an index the next one follows the largest.
  EXPECT_EQ(outcome(uploads_->append("u2", "QQ==", std::nullopt)), "Invalid chunk index");

  // Chunk files are named by decimal indexes; other entries do not count.
  write_file(upload("u3") / "007.b64", "x");
  // Neither the temporary name nor a bare ".b64" may be taken for a chunk, as only a decimal index
  // followed by ".b64" counts. Of the four files in u3 just "007.b64" is listed, as index 7.
  write_file(upload("u3") / "notes.txt", "x");
  write_file(upload("u3") / "8.b64.tmp", "x");
  write_file(upload("u3") / ".b64", "x");
  auto files = uploads::chunk_files(upload("u3"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].first, 7u);
  // A leading plus sign is accepted by the index parser, so "+7" also reads as 7.
  write_file(upload("u4") / "+7.b64", "x");
  ASSERT_EQ(uploads::chunk_files(upload("u4")).size(), 1u);
  EXPECT_EQ(uploads::chunk_files(upload("u4"))[0].first, 7u);
  // A folder that does not exist gives an empty list and no error.
  EXPECT_TRUE(uploads::chunk_files(upload("none")).empty());
}

// Three quarters of the stored base64 text may reach 32 MiB and no more; a
// chunk sent again replaces the old one in the count.
TEST_F(UploadsTest, TheSizeLimitCountsTheTextStored) {
  // Three quarters of 44,739,243 is 33,554,432.25, which rounds down to 33,554,432, exactly 32
  // MiB. One more character gives 33,554,433 and is over the limit.
  constexpr std::size_t kMaxText = 44'739'243;
  // Leaves room for exactly 10 characters, which the next chunk fills.
  const std::string most(kMaxText - 10, 'A');
  ASSERT_EQ(outcome(uploads_->append("big", most, 0)), "ok");
  ASSERT_EQ(outcome(uploads_->append("big", std::string(10, 'A'), 1)), "ok");
  ASSERT_EQ(outcome(uploads_->append("big", std::string(10, 'A'), 1)), "ok");  // replaced, not added
  // Chunk 1 would grow from 10 to 11 characters, taking the total to 44,739,244. Going over the
  // limit also drops the whole upload, the chunks stored earlier included.
  EXPECT_EQ(outcome(uploads_->append("big", std::string(11, 'A'), 1)), "Upload too large");
  EXPECT_FALSE(fs::exists(upload("big")));
}

TEST_F(UploadsTest, ACommitJoinsDecodesAndStores) {
  std::string bytes(100'000, '\0');
  // The values run from 0 to 250, so the content holds NUL and non-ASCII bytes and would show any
  // handling as text. Since 251 is prime, the pattern repeats only every 251 bytes, which makes
  // misplaced chunks visible.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  const std::string text = base::base64_encode(bytes);
  // Rounded down to a multiple of 4, so no cut falls inside a base64 group. 100,000 bytes encode
  // to 133,336 characters; a third is 44,445, rounded to 44,444, and the last chunk takes the
  // remaining 44,448 with the padding.
  const std::size_t third = text.size() / 3 / 4 * 4;
  // Sent out of order, with white space around chunks.
  ASSERT_TRUE(uploads_->append("3f2a9c71-abc", text.substr(2 * third) + "\n", 2));
  ASSERT_TRUE(uploads_->append("3f2a9c71-abc", " " + text.substr(0, third) + "\r\n", 0));
  ASSERT_TRUE(uploads_->append("3f2a9c71-abc", text.substr(third, third), 1));
  auto path = uploads_->commit("3f2a9c71-abc", "My photo (1).png");
  ASSERT_TRUE(path) << path.error().display();
  // The path returned is the final stored one, made of the id's first 8 characters, part of its
  // digest and the cleaned name.
  EXPECT_EQ(*path, (root() / stored("3f2a9c71-abc", "My_photo__1_.png")).string());
  EXPECT_EQ(file_bytes(*path), bytes);
  EXPECT_FALSE(fs::exists(upload("3f2a9c71-abc")));
  // The store is the owner's alone.
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(root() / "tmp"), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
  // Another upload of the same prefix and name gets a file of its own; the
  // same upload committed again replaces its own.
  ASSERT_TRUE(uploads_->append("3f2a9c71-xyz", "aGk=", 0));
  auto other = uploads_->commit("3f2a9c71-xyz", "My photo (1).png");
  ASSERT_TRUE(other) << other.error().display();
  // Both ids begin with "3f2a9c71" and carry the same name, so the digest part alone keeps the
  // files apart.
  EXPECT_NE(*other, *path);
  EXPECT_EQ(file_bytes(*other), "hi");
  EXPECT_EQ(file_bytes(*path), bytes);
  ASSERT_TRUE(uploads_->append("3f2a9c71-abc", "aGk=", 0));
  // The stored name depends only on id and file name, so sending the same upload again lands on
  // the same path and overwrites the old bytes.
  ASSERT_EQ(uploads_->commit("3f2a9c71-abc", "My photo (1).png").value_or(""), *path);
  EXPECT_EQ(file_bytes(*path), "hi");
}

// Ids that share their first 8 characters, as counters do ("upload-1",
// "upload-10"), never share a committed file.
TEST_F(UploadsTest, UploadsSharingAPrefixAndANameKeepTheirOwnBytes) {
  // "upload-1" is exactly 8 characters and gets no digest, while "upload-10" and "upload-100" are
  // cut to that same prefix and get one each. This covers the border between the two naming forms.
  const std::vector<std::string> ids = {"samepref-A", "samepref-B", "upload-1", "upload-10", "upload-100"};
  std::vector<std::string> paths;
  for (const std::string& id : ids) {
    ASSERT_TRUE(uploads_->append(id, base::base64_encode("bytes of " + id), 0));
    auto path = uploads_->commit(id, "photo.png");
    ASSERT_TRUE(path) << path.error().display();
    paths.push_back(*path);
  }
  // Checked after all the commits, so a later upload that overwrote an earlier one would show. The
  // reference must lead to the same path that commit returned.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(file_bytes(paths[i]), "bytes of " + ids[i]);
    EXPECT_EQ(uploads_->resolve_pending("pending://" + ids[i] + "/photo.png"), paths[i]);
  }
}

TEST_F(UploadsTest, CommittedNamesAreCleaned) {
  struct Case {
    std::string id, name, want;
  };
  // The last two rows have ids of 8 characters or fewer, so no digest is added. The 100-letter
  // name is cut to its last 80 before the prefix is put in front.
  const Case kCases[] = {
      {"abcdefgh12", "../../x.png", stored("abcdefgh12", "x.png")},
      {"abcdefgh13", "..", stored("abcdefgh13", "upload")},
      {"abcdefgh", "x.png", "abcdefgh-x.png"},
      {"short", std::string(100, 'n'), "short-" + std::string(80, 'n')},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(uploads_->append(c.id, "aGk=", 0));
    auto path = uploads_->commit(c.id, c.name);
    ASSERT_TRUE(path) << path.error().display();
    EXPECT_EQ(*path, (root() / c.want).string());
  }
}

// Each refusal that can be repaired must leave the chunks in place, so the client can resend what
// is wrong and commit again.
TEST_F(UploadsTest, CommitRefusals) {
  struct Case {
    std::string id;
    std::vector<std::pair<std::uint64_t, std::string>> chunks;
    std::string want;
    bool kept;  // the upload is still there to be mended
  };
  // Indexes must start at 0 and have no holes. Chunks are joined before decoding, so padding at
  // the end of chunk 0 lands in the middle of the text in "mid-pad". In "bits", R stands for 17,
  // binary 010001; before two padding signs the low four bits must be zero, so it is refused
  // although each character is valid.
  const Case kCases[] = {
      {"gap", {{0, "QQ=="}, {2, "QQ=="}}, "Upload is missing a chunk", true},
      {"late", {{1, "QQ=="}, {2, "QQ=="}}, "Upload is missing a chunk", true},
      {"mid-pad", {{0, "QQ=="}, {1, "QQ=="}}, "upload is not valid base64: ", true},
      {"symbol", {{0, "QQ*="}}, "upload is not valid base64: invalid character `*` at offset 2", true},
      {"bits", {{0, "QR=="}}, "upload is not valid base64: invalid last symbol `R` at offset 1", true},
  };
  for (const auto& c : kCases) {
    for (const auto& [index, text] : c.chunks) ASSERT_TRUE(uploads_->append(c.id, text, index));
    auto path = uploads_->commit(c.id, "x.bin");
    ASSERT_FALSE(path) << c.id;
    // Compares the start only, because the "mid-pad" row leaves the decoder's own detail open. The
    // other rows spell out the whole message.
    EXPECT_TRUE(path.error().display().starts_with(c.want)) << c.id << ": " << path.error().display();
    EXPECT_EQ(fs::exists(upload(c.id)), c.kept) << c.id;
  }
  EXPECT_EQ(outcome(uploads_->commit("never", "x.bin")), "Unknown or expired upload");
  // Two chunk files with one index (7 and 007) are one chunk too many.
  write_file(upload("twice") / "0.b64", "QQ==");
  write_file(upload("twice") / "00.b64", "QQ==");
  EXPECT_EQ(outcome(uploads_->commit("twice", "x.bin")), "Upload is missing a chunk");
  // A chunk that is not UTF-8 text cannot be read as base64 text.
  write_file(upload("binary") / "0.b64", "\xff\xfe");
  EXPECT_TRUE(outcome(uploads_->commit("binary", "x.bin")).starts_with("io: ")) << outcome(uploads_->commit("binary", "x.bin"));
  // A file that cannot be written leaves the upload to commit again.
  ASSERT_TRUE(uploads_->append("abcdefgh-dir", "aGk=", 0));
  // Puts a non-empty folder where the committed file should go, so that storing it must fail.
  fs::create_directories(uploads_->pending_target("abcdefgh-dir", "blocked.txt") / "inside");
  EXPECT_TRUE(outcome(uploads_->commit("abcdefgh-dir", "blocked.txt")).starts_with("io: "));
  EXPECT_TRUE(fs::exists(upload("abcdefgh-dir")));
  fs::remove_all(uploads_->pending_target("abcdefgh-dir", "blocked.txt"));
  // With the obstacle gone the same upload commits without resending a chunk, which shows that the
  // failed try kept it whole.
  EXPECT_EQ(outcome(uploads_->commit("abcdefgh-dir", "blocked.txt")), "ok");
}

// A commit that names the hash of its content keeps only bytes that have it:
// otherwise neither a file nor the upload is kept.
TEST_F(UploadsTest, ACommitWithAContentHashKeepsOnlyMatchingBytes) {
  // The text decodes to "hello", so the hash of other words cannot match it.
  ASSERT_TRUE(uploads_->append("hashed-1", "aGVsbG8=", 0));
  EXPECT_EQ(outcome(uploads_->commit("hashed-1", "a.txt", base::sha256_hex("something else"))),
            "Upload does not match its content hash");
  EXPECT_FALSE(fs::exists(upload("hashed-1")));
  // "hashed-1" has exactly 8 characters, so this is the full stored name, without a digest.
  EXPECT_FALSE(fs::exists(root() / "hashed-1-a.txt"));
  EXPECT_EQ(outcome(uploads_->commit("hashed-1", "a.txt")), "Unknown or expired upload");

  ASSERT_TRUE(uploads_->append("hashed-2", "aGVsbG8=", 0));
  std::string upper = base::sha256_hex("hello");
  // The expected hash is given in capitals to show that its letter case does not matter. The cast
  // to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto path = uploads_->commit("hashed-2", "a.txt", upper);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(file_bytes(*path), "hello");
}

// The age limit lies between 599 and 601 seconds. Entries are aged by setting their times back, so
// the test does not have to wait.
TEST_F(UploadsTest, AbandonedUploadsAreSweptByTheNextAppend) {
  using std::chrono::seconds;
  // last_write_time follows links, so this helper suits files and folders; the link below needs
  // utimensat.
  auto age = [](const fs::path& path, seconds ago) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - ago);
  };
  ASSERT_TRUE(uploads_->append("old", "QQ==", 0));
  ASSERT_TRUE(uploads_->append("fresh", "QQ==", 0));
  ASSERT_TRUE(uploads_->append("mixed", "QQ==", 0));
  ASSERT_TRUE(uploads_->append("mixed", "QQ==", 1));
  // The chunk file is aged but not its folder, which was changed just now. The upload is still
  // swept, so the newest chunk decides and not the folder's own time.
  age(upload("old") / "0.b64", seconds(601));
  age(upload("fresh") / "0.b64", seconds(599));
  age(upload("mixed") / "0.b64", seconds(900));  // its newest chunk is young
  write_file(root() / "tmp" / "stray-file", "x");
  age(root() / "tmp" / "stray-file", seconds(700));
  // An upload folder without chunks, like a stray file, has only its own time to go by.
  fs::create_directories(root() / "tmp" / "empty");
  age(root() / "tmp" / "empty", seconds(700));
  // A link is judged by its own time and removed, never followed.
  write_file(tmp_ / "elsewhere" / "keep.txt", "keep");
  fs::create_directory_symlink(tmp_ / "elsewhere", root() / "tmp" / "link");
  const struct timespec old_times[2] = {{::time(nullptr) - 700, 0}, {::time(nullptr) - 700, 0}};
  // AT_SYMLINK_NOFOLLOW sets the time of the link itself. The folder it points to stays young, and
  // its file must survive the sweep, as checked at the end.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "tmp" / "link").c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);

  // The append is what triggers the sweep. Gone afterwards are "old", "stray-file", "empty" and
  // "link".
  ASSERT_TRUE(uploads_->append("other", "QQ==", 0));
  EXPECT_EQ(names_in(root() / "tmp"), (std::vector<std::string>{"fresh", "mixed", "other"}));
  // A stale upload that no append swept can still be committed.
  EXPECT_EQ(outcome(uploads_->commit("fresh", "f.bin")), "ok");
  EXPECT_TRUE(fs::exists(tmp_ / "elsewhere" / "keep.txt"));
}

TEST_F(UploadsTest, PendingReferencesResolveOnceCommitted) {
  const std::string ref = "pending://3f2a9c71-77aa/My photo (1).png";
  const std::string name = stored("3f2a9c71-77aa", "My_photo__1_.png");
  EXPECT_EQ(uploads_->pending_target("3f2a9c71-77aa", "My photo (1).png"), root() / name);
  // The target path can be worked out before the commit, but the reference resolves only when a
  // file is there.
  EXPECT_EQ(uploads_->resolve_pending(ref), std::nullopt);
  ASSERT_TRUE(uploads_->append("3f2a9c71-77aa", "aGk=", 0));
  ASSERT_TRUE(uploads_->commit("3f2a9c71-77aa", "My photo (1).png"));
  EXPECT_EQ(uploads_->resolve_pending(ref), (root() / name).string());
  // In turn: no name part, an empty id, an empty name, a plain path without the scheme, and a
  // scheme with one slash too few.
  for (const std::string bad : {"pending://3f2a9c71-77aa", "pending:///name.png", "pending://3f2a9c71-77aa/",
                                "/3f2a9c71-My_photo__1_.png", "pending:/3f2a9c71-77aa/My photo (1).png"})
    EXPECT_EQ(uploads_->resolve_pending(bad), std::nullopt) << bad;
  // The name's last component counts; a folder does not resolve.
  EXPECT_EQ(uploads_->resolve_pending("pending://3f2a9c71-77aa/x/My photo (1).png"), (root() / name).string());
  // The folder bears exactly the name that id "dddddddd" and file "folder" would be stored under,
  // so only its being a folder can stop it.
  fs::create_directories(root() / "dddddddd-folder");
  EXPECT_EQ(uploads_->resolve_pending("pending://dddddddd/folder"), std::nullopt);
}

// A path from another device is matched by its last component, split at slashes and backslashes
// alike, and looked up first in the store and then in the fallback folder.
TEST_F(UploadsTest, LocalCopiesAreFoundByTheirStoredName) {
  write_file(root() / "3f2a9c71-report.pdf", "pdf");
  write_file(tmp_ / "old" / "aaaabbbb-older.txt", "old");
  write_file(tmp_ / "here" / "3f2a9c71-here.txt", "here");
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // A stored name is 8 prefix characters, a dash and a cleaned name. Anything else gives no copy,
  // even if the path looks close.
  const Case kCases[] = {
      {"C:\\Users\\me\\uploads\\3f2a9c71-report.pdf", (root() / "3f2a9c71-report.pdf").string()},
      {"/Users/me/Library/uploads/3f2a9c71-report.pdf", (root() / "3f2a9c71-report.pdf").string()},
      {"/elsewhere/aaaabbbb-older.txt", (tmp_ / "old" / "aaaabbbb-older.txt").string()},
      {"3f2a9c71-report.pdf", (root() / "3f2a9c71-report.pdf").string()},
      {"/x/3f2a9c7-report.pdf", std::nullopt},   // dash at byte 7
      {"/x/3f2a9c_1-report.pdf", std::nullopt},  // underscore in the prefix
      {"/x/3f2a9c71-", std::nullopt},            // nothing after the dash
      {"/x/3f2a9c71-a b.pdf", std::nullopt},     // not a cleaned name
      {"/x/3f2a9c71-missing.pdf", std::nullopt},
      {"pending://3f2a9c71/report.pdf", std::nullopt},
      {(tmp_ / "here" / "3f2a9c71-here.txt").string(), std::nullopt},  // exists here: used as it is
  };
  for (const auto& c : kCases) EXPECT_EQ(uploads_->local_copy(c.path), c.want) << c.path;
}

TEST_F(UploadsTest, ReadingBackInChunks) {
  // 100,000 bytes need three reads at 45,000 bytes each. That size is a multiple of 3, so a full
  // chunk encodes to 60,000 characters without padding.
  std::string bytes(100'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 253);
  write_file(root() / "abcdefgh-data.bin", bytes);
  struct Case {
    std::uint64_t offset, next;
    bool done;
    std::size_t from, length;
  };
  // An offset past the end is not an error: 200,000 gives no data, is done, and reports the file
  // size, 100,000, as the next offset.
  const Case kCases[] = {
      {0, 45'000, false, 0, 45'000},
      {45'000, 90'000, false, 45'000, 45'000},
      {90'000, 100'000, true, 90'000, 10'000},
      {200'000, 100'000, true, 0, 0},
  };
  for (const auto& c : kCases) {
    auto chunk = uploads_->read_chunk((root() / "abcdefgh-data.bin").string(), c.offset, {});
    ASSERT_TRUE(chunk) << chunk.error().display();
    EXPECT_EQ(*chunk, (AttachmentChunk{"abcdefgh-data.bin", "application/octet-stream",
                                       base::base64_encode(bytes.substr(c.from, c.length)), c.next, c.done}))
        << c.offset;
  }
  // A pending reference and another device's path read the stored file.
  ASSERT_TRUE(uploads_->append("abcdefgh-1", base::base64_encode("x"), 0));
  ASSERT_TRUE(uploads_->commit("abcdefgh-1", "shot.PNG"));
  auto pending = uploads_->read_chunk("pending://abcdefgh-1/shot.PNG", 0, {});
  ASSERT_TRUE(pending) << pending.error().display();
  // The name reported is the stored one, not the name in the reference.
  EXPECT_EQ(pending->name, stored("abcdefgh-1", "shot.PNG"));
  EXPECT_EQ(pending->mime_type, "image/png");
  // The folder need not exist on this machine; the stored name alone leads to the local file.
  EXPECT_TRUE(uploads_->read_chunk("/Users/someone/uploads/" + stored("abcdefgh-1", "shot.PNG"), 0, {}));
}

// Reads never leave their folders: not by "..", not through a link, not as
// the folder itself; outside the store only images are served.
TEST_F(UploadsTest, ReadsStayInsideTheirFolders) {
  // A second temporary folder that is neither the store nor passed as allowed, so reading anything
  // in it must be refused.
  TempDir outside;
  write_file(outside / "secret.txt", "secret");
  write_file(outside / "secret.png", "png");
  write_file(root() / "inside.txt", "inside");
  write_file(root() / "report.pdf", "pdf");
  fs::create_symlink(outside / "secret.txt", root() / "link.txt");
  fs::create_directories(root() / "dir");
  write_file(tmp_ / "chat" / "report.pdf", "pdf");
  write_file(tmp_ / "chat" / "shot.png", "png");
  fs::create_symlink(outside / "secret.png", tmp_ / "chat" / "out.png");
  // Shares the text prefix "uploads" with the store but is a sibling folder, so it catches a check
  // that compares paths as plain text.
  write_file(tmp_ / "profile" / "uploads-other" / "x.txt", "beside");
  write_file(root() / "big.bin", "");
  // Growing the file sets its size without writing the content out; one byte over the limit is
  // enough for the refusal.
  fs::resize_file(root() / "big.bin", uploads::kMaxUploadBytes + 1);
  const std::string kOutside = "Attachment is outside the upload cache";
  struct Case {
    std::string path, want;
  };
  // The same report.pdf is served from the store but refused from the chat folder, where only
  // images pass. Both links sit in allowed folders and point outside, so the real target must
  // decide. The last row gives the length 5 explicitly, because a string built from the literal
  // alone would stop at its leading NUL.
  const Case kCases[] = {
      {(root() / "inside.txt").string(), "application/octet-stream"},
      {(root() / "report.pdf").string(), "application/octet-stream"},
      {(root() / "dir" / ".." / "inside.txt").string(), "application/octet-stream"},
      {(tmp_ / "chat" / "shot.png").string(), "image/png"},
      {(tmp_ / "chat" / "report.pdf").string(), "Attachment is not a supported image"},
      {(tmp_ / "chat" / "out.png").string(), kOutside},
      {(up_to_root(root()) / outside.path().relative_path() / "secret.txt").string(), kOutside},
      {(root() / "link.txt").string(), kOutside},
      {(outside / "secret.txt").string(), kOutside},
      {(tmp_ / "profile" / "uploads-other" / "x.txt").string(), kOutside},
      {root().string(), kOutside},
      {(tmp_ / "chat").string(), kOutside},
      {"relative.txt", kOutside},
      {(root() / "gone.txt").string(), kOutside},
      {"pending://nothing/x.png", kOutside},
      {(root() / "dir").string(), "Attachment is not a file"},
      {(root() / "pipe.png").string(), "Attachment is not a file"},
      {(root() / "big.bin").string(), "Attachment is too large"},
      // Cut at the NUL, the path would name inside.txt.
      {(root() / "inside.txt").string() + std::string("\0.png", 5), "Attachment path holds a NUL character"},
  };
  // Nobody ever writes to it: a read that opened it waiting would hang here.
  const tavik::testing::Fifo fifo(root() / "pipe.png");
  for (const auto& c : kCases) {
    // The chat folder is passed as the one extra folder that reads may use besides the store.
    auto chunk = uploads_->read_chunk(c.path, 0, {tmp_ / "chat"});
    // Folds both results into one string, the MIME type on success and the message on refusal, so
    // a single column can state what is expected.
    EXPECT_EQ(chunk ? chunk->mime_type : chunk.error().display(), c.want) << c.path;
  }
}

}  // namespace
}  // namespace tavik::engine

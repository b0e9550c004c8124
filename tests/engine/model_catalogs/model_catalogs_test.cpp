// Model listings of a harness that keeps a saved catalogue, over real files
// in a temporary data directory: the live answer, the saved and built-in
// fallbacks, what is written, replaced and retired, and the gate share the
// listing leaves with its refresh.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/run_on.hpp"
#include "engine/model_catalogs/model_catalogs.hpp"
#include "engine/harness/gate.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

namespace tavik::engine::model_catalogs {
namespace {

using harness::CatalogContext;
using harness::CatalogFailure;
using harness::CatalogFailureKind;
using harness::HarnessError;
using harness::HarnessResult;
using harness::ModelListing;
using harness::RunContext;
using harness::RunEvents;
using tavik::testing::eventually;
using tavik::testing::LogCapture;

// Runs discover_models against a fake harness whose context and answer a test sets beforehand,
// then checks the returned models or error, the catalogue file on disk and the captured log
// events. The fixture blocks until a listing answers, but a fetch can outlive its listing and go
// on in the background, so its later effects are polled with eventually. The harness is therefore
// shared between the test thread and the runtime, which is why it has a mutex and atomic counters.
// The last two tests call read and save directly, with no harness.
proto::Model model(std::string id) {
  proto::Model m;
  m.id = id;
  m.label = "Model " + id;
  return m;
}

std::vector<std::string> ids(const std::vector<proto::Model>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so the caller sees a mismatch and not an exception.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parent folders are made first because an ofstream does not create them. An existing file is
// overwritten.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A harness whose catalogue context and live answer a test sets, and whose
// fetch can be held until the test lets it go.
class CatalogHarness : public harness::Harness {
 public:
  void set_context(HarnessResult<std::optional<CatalogContext>> context) {
    std::lock_guard lock(mutex_);
    context_ = std::move(context);
  }
  void set_answer(HarnessResult<ModelListing> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Fetches wait until `release`.
  void hold_fetches() { held_ = std::make_shared<harness::OnceSignal>(); }
  // Needs an earlier hold_fetches, because held_ is null until then.
  void release() { held_->fire(); }
  // The context a fetch leaves behind it, as when the program is replaced
  // while it answers.
  void change_context_during_fetch(CatalogContext next) {
    std::lock_guard lock(mutex_);
    next_context_ = std::move(next);
  }
  // Stays on for the life of the harness. It is written without the lock, so set it before a
  // listing starts.
  void throw_on_fetch() { throws_ = true; }
  // What static_models returns. It is read without the lock, so change it only between listings.
  std::vector<proto::Model> built_in;
  // Counts fetches as they start, while finished counts those that reached their answer. A held or
  // throwing fetch raises only this one.
  std::atomic<int> fetches{0};
  std::atomic<int> finished{0};

  proto::HarnessId id() const override { return proto::HarnessId::Codex; }
  std::string name() const override { return "Catalog"; }
  bool supports_steering() const override { return false; }
  proto::SteeringMode steering_mode() const override { return proto::SteeringMode::TurnBoundary; }
  std::vector<proto::ReasoningLevel> reasoning_levels() const override { return {}; }
  bool installed() const override { return true; }
  std::optional<std::filesystem::path> executable_path() const override { return std::nullopt; }
  bool skips_turn_quiesce() const override { return false; }
  harness::HarnessTraits traits() const override { return {}; }
  std::vector<std::string> expected_children() const override { return {}; }
  bool stops_turn_in_place() const override { return false; }
  bool steer_stops_tool() const override { return false; }
  bool reconfigures_in_place(const proto::RunRequest&, const proto::RunRequest&) const override { return false; }
  bool same_runtime(const proto::RunRequest&, const proto::RunRequest&) const override { return false; }
  std::vector<proto::AccessMode> access_modes() const override { return {}; }
  bool supports_plan() const override { return false; }
  bool supports_native_fork() const override { return false; }
  harness::Task<HarnessResult<std::vector<proto::Model>>> models() override { co_return std::vector<proto::Model>{}; }
  std::optional<std::string> model_discovery_context() const override { return std::nullopt; }
  std::vector<proto::Model> static_models() const override { return built_in; }
  // Copies the context under the lock, because a fetch on the runtime may be replacing it at the
  // same moment.
  HarnessResult<std::optional<CatalogContext>> catalog_context() const override {
    std::lock_guard lock(mutex_);
    return context_;
  }
  // The steps run in a fixed order: count, wait, throw, swap the context, take the answer. The
  // swap comes before the answer is returned, so a caller that compares the context before and
  // after the fetch sees two different ones.
  harness::Task<HarnessResult<ModelListing>> model_listing(harness::ListingRefresh) override {
    ++fetches;
    // Waits before taking the mutex, so the test can still call the setters and catalog_context
    // while a fetch is held. A lock kept across co_await might also be released on another thread,
    // which std::mutex does not allow.
    if (held_) co_await held_->wait();
    if (throws_) throw std::runtime_error("fetch blew up");
    HarnessResult<ModelListing> answer;
    {
      std::lock_guard lock(mutex_);
      // next_context_ is not cleared, so a later fetch on the same harness would set it again.
      if (next_context_) context_ = std::optional<CatalogContext>(*next_context_);
      answer = answer_;
    }
    ++finished;
    co_return answer;
  }
  harness::Task<HarnessResult<RunEvents>> run_title(proto::RunRequest request, RunContext context) override {
    return run(std::move(request), std::move(context));
  }
  harness::Task<HarnessResult<RunEvents>> run(proto::RunRequest, RunContext) override {
    co_return std::unexpected(HarnessError::other("no runs here"));
  }

 private:
  mutable std::mutex mutex_;  // guards the three below
  // Three states are possible: an error, a value holding no context (a harness that keeps no
  // catalogue, the default here), and a value holding a context.
  HarnessResult<std::optional<CatalogContext>> context_ = std::optional<CatalogContext>();
  HarnessResult<ModelListing> answer_ = ModelListing{};
  std::optional<CatalogContext> next_context_;
  // This and throws_ stay outside the mutex because tests set them before the fetch that reads
  // them starts. Null means fetches answer without waiting.
  std::shared_ptr<harness::OnceSignal> held_;
  bool throws_ = false;
};

// The first field names the saved file, so this context maps to model-catalogs/codex/default.json.
// The last is the program version, which a saved catalogue must match to be read back.
const CatalogContext kContext{"default", "/opt/agent/bin/agent", "1.2.3"};

// A source other than "live" stands for a harness that answered from a store of its own. The
// source decides whether the listing may be saved.
ModelListing live(std::vector<std::string> names, std::string source = "live") {
  ModelListing listing;
  for (auto& n : names) listing.models.push_back(model(n));
  listing.source = std::move(source);
  return listing;
}

class ModelCatalogs : public ::testing::Test {
 protected:
  // Starts each test with a context, so listings are saved unless the test sets something else.
  ModelCatalogs() { harness_->set_context(std::optional<CatalogContext>(kContext)); }

  // Returns when the listing has answered, which may be before its fetch ends. A null lease means
  // that no gate share travels with the listing.
  HarnessResult<std::vector<proto::Model>> list(Lease lease = nullptr) {
    return rt_.run(discover_models(dir_.path(), harness_, std::move(lease)));
  }
  std::filesystem::path file() const { return location(dir_.path(), proto::HarnessId::Codex, kContext); }
  // The path is that of kContext whatever context is passed. This is how a test puts a catalogue
  // of version 0.9.0 where a listing for 1.2.3 will look. A failed ASSERT here marks the test as
  // failed but leaves only this helper.
  void save_catalog(std::vector<std::string> names, CatalogContext context = kContext) {
    ASSERT_TRUE(save(file(), context, live(std::move(names)).models).has_value());
  }
  std::vector<std::string> saved_ids() const {
    auto saved = read(file(), kContext);
    return saved ? ids(*saved) : std::vector<std::string>{"<none>"};
  }
  // The one info event of a listing, as "source count".
  std::string discovery_event() const {
    // Matches the whole message: "Model discovery unavailable" may be logged by the same listing
    // and is not counted here. Any count but one comes back as text such as "2 events", so the
    // failed comparison shows it.
    auto events = logs_.with_message("Model discovery");
    if (events.size() != 1) return std::to_string(events.size()) + " events";
    return events[0].field("source") + " " + events[0].field("model_count");
  }

  // Members are destroyed in reverse order, so the runtime goes before the directory that its
  // background fetches write to.
  tavik::testing::TempDir dir_;
  tavik::testing::Runtime rt_{2};
  std::shared_ptr<CatalogHarness> harness_ = std::make_shared<CatalogHarness>();
  LogCapture logs_;
};

TEST_F(ModelCatalogs, WithoutAContextEveryListingIsLiveAndNothingIsKept) {
  harness_->set_context(std::optional<CatalogContext>());
  harness_->set_answer(live({"a", "b"}));
  auto models = list();
  ASSERT_TRUE(models.has_value()) << models.error().display();
  EXPECT_EQ(ids(*models), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "model-catalogs"));
  EXPECT_TRUE(logs_.with_message("Model discovery").empty());

  // Without a context the harness's error comes back unchanged. With one, a failure is wrapped as
  // a ModelDiscovery error, as the tests below show.
  harness_->set_answer(std::unexpected(HarnessError::protocol("no models today")));
  EXPECT_EQ(list(), std::unexpected(HarnessError::protocol("no models today")));
}

TEST_F(ModelCatalogs, ALiveListingIsSavedCompactlyAndOwnerOnly) {
  harness_->set_answer(live({"a", "b"}));
  auto models = list();
  ASSERT_TRUE(models.has_value()) << models.error().display();
  EXPECT_EQ(ids(*models), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(discovery_event(), "live 2");

  // The folder is named after the harness id and the file after the context's key.
  EXPECT_EQ(file(), dir_ / "model-catalogs" / "codex" / "default.json");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file()); }));
  const std::string text = slurp(file());
  // A prefix match, so the order of the first fields is checked along with their values.
  EXPECT_TRUE(text.starts_with(R"({"schema_version":3,"fetched_at":)")) << text;
  EXPECT_NE(text.find(R"(,"binary_version":"1.2.3","catalog":[{"id":"a",)"), std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  // Looks for a space after a key's colon. The labels, such as "Model a", contain no quote
  // followed by a colon, so they cannot match by accident.
  EXPECT_EQ(text.find("\": "), std::string::npos) << text;
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits. 0600 leaves reading and writing to the owner and nothing to
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the catalogue is left in its folder.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ModelCatalogs, ASlowLiveFetchIsAnsweredFromTheSavedCatalogueAndRewritesItLater) {
  save_catalog({"old"});
  harness_->hold_fetches();
  harness_->set_answer(live({"new-1", "new-2"}));
  // The fetch is still held when this returns, so the answer cannot have come from it. A listing
  // that waited for its fetch without limit would hang here.
  auto models = list();
  ASSERT_TRUE(models.has_value()) << models.error().display();
  EXPECT_EQ(ids(*models), (std::vector<std::string>{"old"}));
  EXPECT_EQ(logs_.with_message("Model discovery unavailable").size(), 1u);
  EXPECT_EQ(discovery_event(), "cache 1");
  // Cannot race with the refresh, which stays blocked until release.
  EXPECT_EQ(saved_ids(), (std::vector<std::string>{"old"}));

  harness_->release();
  EXPECT_TRUE(eventually([&] { return saved_ids() == std::vector<std::string>{"new-1", "new-2"}; }));
}

TEST_F(ModelCatalogs, TheRefreshKeepsTheGateShareUntilItEnds) {
  save_catalog({"old"});
  harness_->hold_fetches();
  harness_->set_answer(live({"new"}));
  auto gate = HarnessGate::create();
  // The share moves from here into the lease and on into the listing. The test keeps none itself,
  // so the one reader counted below can only be the refresh's.
  auto hold = rt_.run(gate->read());
  auto models = list(std::make_shared<HarnessGate::Hold>(std::move(hold)));
  ASSERT_TRUE(models.has_value());
  // The listing answered; its refresh still holds the harness's gate, so an
  // update of the harness waits for it.
  EXPECT_EQ(gate->readers(), 1u);
  harness_->release();
  EXPECT_TRUE(eventually([&] { return gate->readers() == 0; }));
}

TEST_F(ModelCatalogs, AListingWhoseCallerWentAwayStillSavesWhatItFetched) {
  harness_->hold_fetches();
  harness_->set_answer(live({"late"}));
  // Parameters taken by value live in the coroutine's frame, so the directory and harness last as
  // long as the coroutine does.
  auto abandoned = [](std::filesystem::path dir, HarnessPtr harness) -> Task<bool> {
    auto listing = discover_models(std::move(dir), std::move(harness), nullptr);
    auto got = co_await async::within(std::move(listing), std::chrono::milliseconds(50));
    co_return got.has_value();
  };
  // False means the 50 ms ran out and the listing was given up. This relies on the listing's own
  // wait for a fetch being longer than that, since otherwise it would already have answered with
  // an error.
  EXPECT_FALSE(rt_.run(abandoned(dir_.path(), harness_)));
  harness_->release();
  EXPECT_TRUE(eventually([&] { return saved_ids() == std::vector<std::string>{"late"}; }));
}

TEST_F(ModelCatalogs, AFinalFailureFailsTheListingAndRetiresTheCatalogue) {
  // A catalogue of another program version does not answer, and goes too.
  save_catalog({"old"}, CatalogContext{"default", "/opt/agent/bin/agent", "0.9.0"});
  ASSERT_TRUE(std::filesystem::exists(file()));
  harness_->set_answer(std::unexpected(HarnessError::other("401 Unauthorized: not logged in")));
  auto models = list();
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().kind, HarnessError::Kind::ModelDiscovery);
  // The harness error was made with other and carries only its text, so the kind is worked out
  // from the message.
  EXPECT_EQ(models.error().catalog.kind, CatalogFailureKind::AuthRequired);
  EXPECT_EQ(logs_.with_message("Model discovery failed").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(file()));

  harness_->set_answer(std::unexpected(HarnessError::binary_not_found("agent")));
  models = list();
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error().catalog.kind, CatalogFailureKind::MissingExecutable);
  // The first failure already removed the file. Retiring a catalogue that is not there must not be
  // reported as a failure to retire.
  EXPECT_TRUE(logs_.with_message("Could not retire model catalog").empty());
}

TEST_F(ModelCatalogs, APassingFailureFallsBackToTheSavedThenTheBuiltInList) {
  struct Case {
    std::string name;
    bool saved;
    std::vector<std::string> built_in;
    HarnessResult<ModelListing> answer;
    std::string want;  // the models' ids, or "error: " and the failure
  };
  // The order matters, because the log checks after the loop index into it. The fourth case has
  // both a saved and a built-in list, which shows that the saved one wins.
  const std::vector<Case> cases = {
      {"timeout, saved", true, {}, std::unexpected(HarnessError::other("request timed out")), "saved"},
      {"other failure, built-in", false, {"builtin"}, std::unexpected(HarnessError::protocol("bad reply")),
       "builtin"},
      {"timeout, nothing", false, {}, std::unexpected(HarnessError::other("request timed out")),
       "error: model catalog unavailable; retry"},
      {"empty live list, saved", true, {"builtin"}, live({}), "saved"},
      {"empty live list, nothing", false, {}, live({}), "error: model catalog unavailable; retry"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, which could otherwise answer for a case that expects
    // nothing saved.
    std::filesystem::remove_all(dir_ / "model-catalogs");
    if (c.saved) save_catalog({"saved"});
    harness_->built_in.clear();
    for (const auto& name : c.built_in) harness_->built_in.push_back(model(name));
    harness_->set_answer(c.answer);
    auto models = list();
    // at throws on an empty list, so a listing that succeeds with no models fails the test instead
    // of reading past the end.
    const std::string got = models ? ids(*models).at(0) : "error: " + models.error().display();
    EXPECT_EQ(got, c.want) << c.name;
    // A failed or empty fetch never replaces the saved catalogue.
    if (c.saved) { EXPECT_EQ(saved_ids(), std::vector<std::string>{"saved"}) << c.name; }
  }
  // Every case logs this once, the empty live lists included, since an empty answer counts as no
  // answer.
  EXPECT_EQ(logs_.with_message("Model discovery unavailable").size(), cases.size());
  auto infos = logs_.with_message("Model discovery");
  // Three of the five cases find a list to fall back on: the first and fourth use the saved one,
  // the second the built-in one. The two that end in an error log no such event.
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].field("source"), "cache");
  EXPECT_EQ(infos[1].field("source"), "static");
  EXPECT_EQ(infos[1].field("binary_path"), "/opt/agent/bin/agent");
  EXPECT_EQ(infos[1].field("binary_version"), "1.2.3");
}

TEST_F(ModelCatalogs, AContextThatChangesDuringTheFetchVoidsTheListing) {
  harness_->set_answer(live({"a"}));
  harness_->change_context_during_fetch(CatalogContext{"other", "/opt/agent/bin/agent", "1.2.4"});
  EXPECT_EQ(list(), std::unexpected(HarnessError::other("model discovery context changed; retry")));
  // The fetch itself succeeded, so the error comes from the changed context alone. Nothing is
  // saved under the old key or the new one.
  EXPECT_EQ(harness_->finished.load(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "model-catalogs" / "codex" / "default.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "model-catalogs" / "codex" / "other.json"));
}

TEST_F(ModelCatalogs, AContextFailureIsTheListingsFailure) {
  harness_->set_context(std::unexpected(HarnessError::other("agent --version timed out")));
  auto models = list();
  ASSERT_FALSE(models.has_value());
  EXPECT_EQ(models.error(), HarnessError::model_discovery(
                                CatalogFailure{"agent --version timed out", CatalogFailureKind::Timeout}));
  auto events = logs_.with_message("Model discovery context unavailable");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("code"), "timeout");
  // A failing context ends the listing before any fetch starts.
  EXPECT_EQ(harness_->fetches.load(), 0);
}

TEST_F(ModelCatalogs, ACachedAnswerIsKeptOnlyWhenNothingUsableIsSaved) {
  harness_->set_answer(live({"from-cache"}, "cache"));
  ASSERT_TRUE(list().has_value());
  EXPECT_EQ(saved_ids(), std::vector<std::string>{"from-cache"});

  save_catalog({"saved"});
  // The same source as before, but now a usable catalogue exists, so the fetched list is returned
  // and not written.
  harness_->set_answer(live({"from-cache-2"}, "cache"));
  ASSERT_TRUE(list().has_value());
  EXPECT_EQ(saved_ids(), std::vector<std::string>{"saved"});

  // A "static" listing is not saved even when there is no file at all.
  harness_->set_answer(live({"elsewhere"}, "static"));
  std::filesystem::remove(file());
  ASSERT_TRUE(list().has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ModelCatalogs, AListingTaskThatFailsSaysSo) {
  harness_->set_context(std::optional<CatalogContext>());
  harness_->throw_on_fetch();
  // An exception thrown inside the fetch becomes an error value that carries its what() text, and
  // does not reach the caller.
  EXPECT_EQ(list(), std::unexpected(HarnessError::other("model discovery task failed: fetch blew up")));
}

TEST(ModelCatalogRead, TakesOnlyAUsableCatalogue) {
  tavik::testing::TempDir dir;
  const auto path = dir / "c.json";
  // The model's own keys are camelCase, while the catalogue around it uses snake_case.
  const std::string good_models = R"([{"id":"m","label":"M","reasoningLevels":[],"options":[]}])";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::optional<std::string> version;
    bool usable;
  };
  // The versions must be equal, and none equals only none: a null version in the file is usable
  // for a context without one but not for "1.0". A null fetch time does no harm, while another
  // schema number or an empty list makes the file unusable.
  const std::vector<Case> cases = {
      {"good", R"({"schema_version":3,"fetched_at":1,"binary_version":"1.0","catalog":)" + good_models + "}", "1.0",
       true},
      {"no time", R"({"schema_version":3,"fetched_at":null,"binary_version":"1.0","catalog":)" + good_models + "}",
       "1.0", true},
      {"both without version",
       R"({"schema_version":3,"fetched_at":1,"binary_version":null,"catalog":)" + good_models + "}", std::nullopt,
       true},
      {"schema 2", R"({"schema_version":2,"fetched_at":1,"binary_version":"1.0","catalog":)" + good_models + "}",
       "1.0", false},
      {"other version",
       R"({"schema_version":3,"fetched_at":1,"binary_version":"0.9","catalog":)" + good_models + "}", "1.0", false},
      {"saved without version",
       R"({"schema_version":3,"fetched_at":1,"binary_version":null,"catalog":)" + good_models + "}", "1.0", false},
      {"context without version",
       R"({"schema_version":3,"fetched_at":1,"binary_version":"1.0","catalog":)" + good_models + "}", std::nullopt,
       false},
      {"empty catalogue", R"({"schema_version":3,"fetched_at":1,"binary_version":"1.0","catalog":[]})", "1.0",
       false},
      {"not a catalogue", R"({"schema_version":3})", "1.0", false},
      {"not JSON", "{schema", "1.0", false},
      {"no file", std::nullopt, "1.0", false},
  };
  for (const auto& c : cases) {
    // The "no file" case depends on this, because the case before it leaves a file behind.
    std::filesystem::remove(path);
    if (c.text) write_text(path, *c.text);
    // The key and program path differ from anything in the file and the good cases still pass, so
    // only the version ties a catalogue to its context.
    auto got = read(path, CatalogContext{"k", "/bin/x", c.version});
    EXPECT_EQ(got.has_value(), c.usable) << c.name;
    if (got && c.usable) { EXPECT_EQ(ids(*got), std::vector<std::string>{"m"}) << c.name; }
  }
}

TEST(ModelCatalogSave, WritesNothingForAnEmptyListAndReportsAFolderItCannotMake) {
  tavik::testing::TempDir dir;
  const auto path = dir / "model-catalogs" / "mock" / "k.json";
  // An empty list counts as success, and not even the folder is created.
  ASSERT_TRUE(save(path, kContext, {}).has_value());
  EXPECT_FALSE(std::filesystem::exists(path.parent_path()));

  // A plain file as a path component makes creating the folder fail for any user, root included,
  // which permission bits would not.
  write_text(dir / "blocker", "a file where the folder should be");
  auto saved = save(dir / "blocker" / "k.json", kContext, {model("a")});
  EXPECT_FALSE(saved.has_value());
}

}  // namespace
}  // namespace tavik::engine::model_catalogs

/*
 * Answers a request for a harness's models from a live fetch, the saved file or the harness's
 * static list, in that order of preference. discover_models spawns list_inner as a task and waits
 * on a slot for its result. list_inner starts refresh_catalog as a second task and waits on
 * another slot, for at most kLiveWait when a usable file exists. Only the refresh writes or
 * removes that file, so it can still do so after the listing has answered. Both tasks share the
 * lease, and both give a retry error when the harness's context key is no longer the one they
 * began with.
 */
#include "engine/model_catalogs/model_catalogs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <sstream>
#include <utility>

#include "async/channel.hpp"
#include "async/run_on.hpp"
#include "base/id.hpp"
#include "base/log.hpp"

namespace tavik::engine::model_catalogs {

namespace {

namespace asio = boost::asio;
using harness::CatalogContext;
using harness::CatalogFailureKind;
using harness::HarnessError;
using harness::HarnessResult;
using harness::ListingRefresh;
using harness::ModelListing;

constexpr std::string_view kTarget = "tavik_engine::model_catalogs";
constexpr std::string_view kContextChanged = "model discovery context changed; retry";
constexpr std::string_view kUnavailable = "model catalog unavailable; retry";

using Models = std::vector<proto::Model>;

// A failure after which the saved catalogue is no use: the program is gone
// or the person is signed out of it.
bool final_failure(CatalogFailureKind kind) {
  return kind == CatalogFailureKind::MissingExecutable || kind == CatalogFailureKind::AuthRequired;
}

// The id's serialised form without its quotes: "codex", "mock".
std::string id_text(proto::HarnessId harness) {
  std::string id = json::to_text(harness);
  // A seven-character "codex" in quotes becomes substr(1, 5), the bare codex. The size check keeps
  // a lone quote, which is both front and back, from being cut.
  if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
  return id;
}

std::string version_text(const CatalogContext& context) {
  return context.binary_version.value_or(std::string());
}

HarnessError failure(std::string_view text) { return HarnessError::other(std::string(text)); }

// Where a listing runs: the runtime's blocking pool, or the caller's own
// executor off a runtime.
Task<asio::any_io_executor> blocking_executor() {
  if (Runtime* rt = Runtime::current()) co_return rt->blocking_executor();
  co_return co_await asio::this_coro::executor;
}

// An exception_ptr can only be looked into by throwing it again. `error` must not be null, which
// the caller checks first.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

Task<HarnessResult<ModelListing>> fetch(const HarnessPtr& harness, bool force) {
  co_return co_await harness->model_listing(force ? ListingRefresh::Forced : ListingRefresh::Cached);
}

// Fetches the models live and keeps them when they may serve a later
// listing. Its result is the fetch's, unless the context changed meanwhile.
Task<HarnessResult<ModelListing>> refresh_catalog(std::filesystem::path path, CatalogContext context,
                                                  HarnessPtr harness, Lease lease, bool force) {
  auto fetched = co_await fetch(harness, force);
  // Checked before the result is looked at: after a change, `path` belongs to the former key, so
  // neither the removal nor the save below may follow.
  if (!unchanged(*harness, context)) co_return std::unexpected(failure(kContextChanged));
  if (!fetched) {
    const CatalogFailureKind kind = harness::classify(fetched.error());
    TAVIK_LOG_WARN(kTarget, "Model discovery failed", {"code", harness::display(kind)},
                   {"error", fetched.error().display()});
    // Left in place, the file would go on answering listings whose live fetch outlasts kLiveWait.
    // Other failures leave it alone, as it is then what list_inner falls back to.
    if (final_failure(kind)) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec && ec != std::errc::no_such_file_or_directory)
        TAVIK_LOG_WARN(kTarget, "Could not retire model catalog", {"error", ec.message()});
    }
    co_return fetched;
  }
  // A live list replaces the file. One marked "cache" is written only when read finds nothing
  // usable there, so it cannot displace a good saved list. A list from another source, such as
  // "static", is not kept.
  bool keep = false;
  if (fetched->source == harness::kLiveSource)
    keep = true;
  else if (fetched->source == kCacheSource)
    keep = !read(path, context).has_value();
  if (keep) {
    // A failed save is only logged, since the fetched list is still a good answer for whoever
    // waits on it.
    if (auto saved = save(path, context, fetched->models); !saved)
      TAVIK_LOG_WARN(kTarget, "Could not persist model catalog", {"error", saved.error().display()});
  }
  // This share of the hold ends only once the file work is over. On the earlier returns it goes
  // with the coroutine's own frame.
  lease.reset();
  co_return fetched;
}

// The refresh as a task of its own: its result goes into `done`, which is
// left empty when the task ends abnormally.
void start_refresh(asio::any_io_executor ex, std::filesystem::path path, CatalogContext context, HarnessPtr harness,
                   Lease lease, bool force, async::SlotSender<HarnessResult<ModelListing>> done) {
  auto task = refresh_catalog(std::move(path), std::move(context), std::move(harness), std::move(lease), force);
  // On an exception Asio passes a default-made `result`, which must not be taken for an answer.
  // Resetting the sender instead wakes the receiver with an empty optional.
  asio::co_spawn(ex, std::move(task),
                 [done = std::move(done)](std::exception_ptr error, HarnessResult<ModelListing> result) mutable {
                   if (error)
                     done.reset();
                   else
                     done.send(std::move(result));
                 });
}

// `rx` is taken by reference and must outlive the wait; list_inner keeps it as a local for that
// time.
Task<std::optional<HarnessResult<ModelListing>>> received(async::SlotReceiver<HarnessResult<ModelListing>>& rx) {
  co_return co_await rx.recv();
}

Task<HarnessResult<Models>> list_inner(std::filesystem::path data_dir, HarnessPtr harness, Lease lease, bool force) {
  auto reported = harness->catalog_context();
  if (!reported) {
    auto catalog = harness::to_catalog_failure(std::move(reported.error()));
    TAVIK_LOG_WARN(kTarget, "Model discovery context unavailable", {"code", harness::display(catalog.kind)},
                   {"error", catalog.message});
    co_return std::unexpected(HarnessError::model_discovery(std::move(catalog)));
  }
  // Without a context there is no key to name a file by. The harness's own fetch is then the whole
  // answer, with no saved or static fallback, and even an empty list is returned as it is.
  if (!*reported) {
    auto listed = co_await fetch(harness, force);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return std::move(listed->models);
  }
  const CatalogContext context = std::move(**reported);
  const std::filesystem::path path = location(data_dir, harness->id(), context);
  // Read before the refresh starts, because the refresh may replace or remove the file. Whether
  // anything was found also decides how long the wait below may last.
  std::optional<Models> saved = read(path, context);

  auto ex = co_await asio::this_coro::executor;
  auto slot = async::make_slot<HarnessResult<ModelListing>>();
  async::SlotReceiver<HarnessResult<ModelListing>> rx = std::move(slot.second);
  // The refresh gets its own copies of path, context, harness and lease, as it may outlive this
  // coroutine.
  start_refresh(ex, path, context, harness, lease, force, std::move(slot.first));

  std::optional<HarnessResult<ModelListing>> outcome;
  std::string why;
  // With nothing saved there is no early answer to give, so this wait has no time limit.
  if (!saved) {
    auto waiting = received(rx);
    outcome = co_await std::move(waiting);
  } else {
    // The refresh goes on without the listing when it takes longer; it
    // then only updates the file.
    auto waiting = rx.recv_within(kLiveWait);
    // A fetch that answers after 30 ms is used. One that needs 400 ms leaves `outcome` empty at
    // 100 ms, and the saved list answers this call.
    auto got = co_await std::move(waiting);
    if (got) outcome = std::move(*got);
    else why = "live fetch still running";
  }

  // This covers the saved list too: it was read under the key reported before the wait, and after
  // a timeout the refresh has not yet made its own check.
  if (!unchanged(*harness, context)) co_return std::unexpected(failure(kContextChanged));

  Models models;
  std::string source;
  // Three things must hold: a result arrived, the fetch succeeded, and it lists at least one
  // model. An empty live list is treated like a passing failure and falls back.
  if (outcome && *outcome && !(*outcome)->models.empty()) {
    models = std::move((*outcome)->models);
    source = std::move((*outcome)->source);
  } else {
    if (outcome && !*outcome) {
      const CatalogFailureKind kind = harness::classify(outcome->error());
      // A final failure is returned even when a saved list is at hand, so the caller learns that
      // the program is missing or needs a sign-in.
      if (final_failure(kind)) co_return std::unexpected(HarnessError::model_discovery(
          harness::to_catalog_failure(std::move(outcome->error()))));
      why = outcome->error().display();
    } else if (outcome) {
      why = "live fetch listed no models";
    } else if (why.empty()) {
      why = "model discovery task failed";
    }
    TAVIK_LOG_WARN(kTarget, "Model discovery unavailable", {"error", why}, {"binary_path", context.binary_path},
                   {"binary_version", version_text(context)});
    if (saved) {
      models = std::move(*saved);
      source = kCacheSource;
    } else {
      // The static list is the last resort; only when it is empty too does the listing fail.
      models = harness->static_models();
      source = kStaticSource;
      if (models.empty()) co_return std::unexpected(failure(kUnavailable));
    }
  }
  TAVIK_LOG_INFO(kTarget, "Model discovery", {"harness", id_text(harness->id())},
                 {"source", source}, {"binary_path", context.binary_path},
                 {"binary_version", version_text(context)}, {"model_count", models.size()});
  // A refresh that is still running keeps its own copy, so the gate is let go only when both have
  // dropped theirs.
  lease.reset();
  co_return models;
}

}  // namespace

std::filesystem::path location(const std::filesystem::path& data_dir, proto::HarnessId harness,
                               const CatalogContext& context) {
  // The key names the file and is also what unchanged compares, so a context with a new key reads
  // and writes another file.
  return data_dir / "model-catalogs" / id_text(harness) / (context.key + ".json");
}

std::optional<Models> read(const std::filesystem::path& path, const CatalogContext& context) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto file = json::read_text<CatalogFile>(text.str());
  if (!file) return std::nullopt;
  if (file->schema_version != kSchemaVersion) return std::nullopt;
  // Both sides are optional: two absent versions match, while an absent one and a present one do
  // not.
  if (file->binary_version != context.binary_version) return std::nullopt;
  if (file->catalog.empty()) return std::nullopt;
  return std::move(file->catalog);
}

base::IoResult<void> save(const std::filesystem::path& path, const CatalogContext& context, const Models& models) {
  // Counts as success, and keeps an empty answer from wiping out a usable list.
  if (models.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(base::io_error_from_errno("create", path.parent_path(), ec.value()));

  CatalogFile file;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() >= 0)
    file.fetched_at = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  file.binary_version = context.binary_version;
  file.catalog = models;
  const std::string text = json::to_text(file);

  std::filesystem::path partial = path;
  // The file k1.json with a new id X gives k1.X.partial in the same directory, so the rename stays
  // within one file system and replaces the old file in one step. The id and O_EXCL keep two saves
  // from writing into the same partial file.
  partial.replace_extension(base::new_id() + ".partial");
  base::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(base::io_error_from_errno("create", partial, errno));
  auto fail = [&](std::string operation, const std::filesystem::path& on) -> base::IoResult<void> {
    // Taken first, because closing and unlinking can both overwrite errno.
    const int code = errno;
    fd.reset();
    ::unlink(partial.c_str());
    return std::unexpected(base::io_error_from_errno(std::move(operation), on, code));
  };
  // The mode asked for at creation is narrowed by the creation mask, never
  // widened: set it exactly.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", partial);
  std::string_view rest = text;
  // write may take only part of the data: if it accepts 4096 of 10000 bytes, the next turn offers
  // the remaining 5904. An interrupted call is repeated with nothing removed.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", partial);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is flushed before the rename, so that a crash cannot leave the final name pointing at
  // contents that never reached the disk.
  if (::fsync(fd.get()) != 0) return fail("sync", partial);
  if (::rename(partial.c_str(), path.c_str()) != 0) return fail("rename", path);
  return {};
}

bool unchanged(const harness::Harness& harness, const CatalogContext& context) {
  auto now = harness.catalog_context();
  // An error, or no context at all, counts as a change. Only the key is compared.
  return now && *now && (*now)->key == context.key;
}

Task<HarnessResult<Models>> discover_models(std::filesystem::path data_dir, HarnessPtr harness, Lease lease,
                                            bool force) {
  auto ex = co_await blocking_executor();
  auto slot = async::make_slot<HarnessResult<Models>>();
  async::SlotReceiver<HarnessResult<Models>> rx = std::move(slot.second);
  // Shared with the completion handler, which may run after this coroutine's frame is gone.
  auto shared_error = std::make_shared<std::string>();
  auto task = list_inner(std::move(data_dir), std::move(harness), std::move(lease), force);
  // Spawned apart, never cancelled with the caller: a listing that started
  // finishes and saves its result.
  asio::co_spawn(ex, std::move(task),
                 [done = std::move(slot.first), shared_error](std::exception_ptr error,
                                                              HarnessResult<Models> result) mutable {
                   if (error) {
                     *shared_error = exception_text(error);
                     // The error text must be in place by now, since dropping the sender wakes the
                     // caller that reads it.
                     done.reset();
                   } else {
                     done.send(std::move(result));
                   }
                 });
  auto waiting = rx.recv();
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return std::unexpected(HarnessError::other("model discovery task failed: " + *shared_error));
  co_return std::move(*outcome);
}

Task<HarnessResult<Models>> discover_models(std::filesystem::path data_dir, std::shared_ptr<HarnessRegistry> registry,
                                            proto::HarnessId id, bool force) {
  // The gate is taken before the lookup, so no update of the harness can come between resolving it
  // and listing it.
  auto hold = co_await registry->wait_for_gate(id);
  auto harness = registry->resolve(id);
  if (!harness) co_return std::unexpected(std::move(harness.error()));
  // Moved into a shared pointer so that the listing and its refresh can each keep the one hold
  // alive.
  auto lease = std::make_shared<HarnessGate::Hold>(std::move(hold));
  auto listing = discover_models(std::move(data_dir), std::move(*harness), std::move(lease), force);
  co_return co_await std::move(listing);
}

}  // namespace tavik::engine::model_catalogs

/*
 * Answers the listing tools by turning engine records into JSON. The plain builders at the top
 * shape records already in hand, while the coroutines below them fetch the records, narrow them
 * and wrap the built entries into a reply object. An optional device argument mostly passes
 * through named and then narrowed_to, so that a blank one counts as absent and a given one becomes
 * an id before anything is filtered or asked of that device. TAVIK_CO_TRY ends a coroutine early
 * with the failure of the step it awaits; where a failure should not end the call, the result is
 * tested by hand instead. No state is kept between calls.
 */
#include "mcp/tools_listing.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "base/co_try.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"
#include "mcp/chat_summary.hpp"
#include "mcp/joined_reads.hpp"
#include "mcp/resolve.hpp"
#include "mcp/snapshots.hpp"
#include "mcp/tavik_call.hpp"
#include "mcp/value_writing.hpp"
#include "proto/device_methods.hpp"
#include "proto/engine_info_methods.hpp"

namespace tavik::mcp::tools {
namespace {

// Joins finished values by writing them into one text and parsing that text again, which gives a
// single value that owns the whole array. No items give an empty array.
json::Value array_of(const std::vector<json::Value>& items) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  for (const json::Value& item : items) w.value(*item);
  w.end_array();
  return json::parse_own(text);
}

json::Value object_with(std::string_view key, const std::vector<json::Value>& items) {
  ObjectWriter o;
  o.write_member(key, array_of(items));
  return o.finish();
}

// A text argument that is there and not blank.
std::optional<std::string> named(const std::optional<std::string>& text) {
  // Only the test uses the trimmed text: "  " counts as absent, while " mac " is passed on with
  // its spaces.
  if (!text || base::trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

// The id of the device a listing is narrowed to: none when the argument
// names none (the engine then answers for its own device, or for all).
rpc::Task<TavikResult<std::optional<std::string>>> narrowed_to(Tavik tavik, std::optional<std::string> device) {
  // Returning here keeps "no device named" apart from a resolved id, so callers can skip their
  // filter or leave the target open.
  if (!device) co_return std::optional<std::string>();
  auto resolving = resolve_device(std::move(tavik), std::move(device));
  TAVIK_CO_TRY(id, co_await std::move(resolving));
  co_return std::optional<std::string>(std::move(id));
}

// Decides whether a device is online at `now`, which the caller passes in so that a whole list is
// judged against the same moment.
bool online(const proto::Device& device, std::string_view local_device_id, base::Timestamp now) {
  // The local device is online whatever its last-seen time says, even when it has none.
  if (device.id == local_device_id) return true;
  if (!device.last_seen_at) return false;
  // The nanoseconds are carried over so the window is exact and its end is included: a device last
  // seen at 1000 s and 5 ns is online up to 1070 s and 5 ns, and offline one nanosecond later.
  const base::Timestamp latest{device.last_seen_at->seconds + kOnlineWithinSecs, device.last_seen_at->nanos};
  return now <= latest;
}

}  // namespace

std::vector<json::Value> device_entries(const std::vector<proto::Device>& devices, std::string_view local_device_id,
                                        base::Timestamp now) {
  std::vector<json::Value> out;
  out.reserve(devices.size());
  for (const proto::Device& d : devices) {
    ObjectWriter o;
    o.write_member("id", d.id);
    o.write_member("name", d.name);
    o.write_member("platform", d.platform);
    o.write_member("local", d.id == local_device_id);
    o.write_member("online", online(d, local_device_id, now));
    if (d.last_seen_at)
      o.write_member("lastSeenAt", *d.last_seen_at);
    else
      o.write_member("lastSeenAt", std::optional<std::string>());
    o.write_member("version", d.version);
    out.push_back(o.finish());
  }
  return out;
}

std::vector<json::Value> project_entries(const std::vector<proto::Space>& spaces,
                                         const std::vector<proto::Device>& devices) {
  std::vector<json::Value> out;
  out.reserve(spaces.size());
  for (const proto::Space& s : spaces) {
    // Stays empty when the project's device is not among those listed; the project is still
    // reported, with its device id.
    std::optional<std::string> device_name;
    for (const proto::Device& d : devices)
      if (d.id == s.device_id) {
        device_name = d.name;
        break;
      }
    ObjectWriter o;
    o.write_member("id", s.id);
    o.write_member("name", s.display_name());
    o.write_member("path", s.path);
    o.write_member("deviceId", s.device_id);
    o.write_member("deviceName", device_name);
    o.write_member("git", s.git_detected);
    out.push_back(o.finish());
  }
  return out;
}

std::vector<json::Value> harness_entries(const std::vector<HarnessInfo>& harnesses) {
  std::vector<json::Value> out;
  out.reserve(harnesses.size());
  for (const HarnessInfo& h : harnesses) {
    // An unset `enabled` counts as enabled, so only an explicit false makes an installed harness
    // unavailable.
    const bool available = h.installed && h.enabled.value_or(true);
    ObjectWriter o;
    o.write_member("id", h.id);
    o.write_member("name", h.name);
    o.write_member("available", available);
    // An unknown account state counts as connected, while signedIn below stays empty for it. An
    // installed harness with `enabled` unset and no word on an account is thus available and
    // connected with no signedIn value; with an account state of false it is available, not
    // connected and not signed in.
    o.write_member("connected", available && h.has_active_account.value_or(true));
    if (h.has_active_account)
      o.write_member("signedIn", *h.has_active_account);
    else
      o.write_member("signedIn", std::optional<std::string>());
    o.write_member("installed", h.installed);
    // Both conditions are needed: a harness that supports steering in another mode than
    // StepBoundary is reported as not steering mid-turn.
    o.write_member("steersMidTurn", h.supports_steering && h.steering_mode == proto::SteeringMode::StepBoundary);
    o.write_member("reasoningLevels", h.reasoning_levels);
    o.write_member("accessModes", h.access_modes);
    o.write_member("supportsPlan", h.supports_plan);
    out.push_back(o.finish());
  }
  return out;
}

std::vector<json::Value> model_entries(const std::vector<proto::Model>& models) {
  std::vector<json::Value> out;
  out.reserve(models.size());
  for (const proto::Model& m : models) {
    ObjectWriter o;
    o.write_member("id", m.id);
    o.write_member("label", m.label);
    o.write_member("description", m.description);
    o.write_member("reasoningLevels", m.reasoning_levels);
    out.push_back(o.finish());
  }
  return out;
}

// Sorts in place on one key per chat. A chat created at 50 with its last message at 200 comes
// before one created at 100 that has no messages.
void sort_by_activity(std::vector<proto::Chat>& chats) {
  std::ranges::stable_sort(chats, [](const proto::Chat& a, const proto::Chat& b) {
    const base::Timestamp ka = a.last_message_at.value_or(a.created_at);
    const base::Timestamp kb = b.last_message_at.value_or(b.created_at);
    // The comparison must stay strict: with >= two equal chats would each come before the other,
    // which std::stable_sort does not allow.
    return ka > kb;
  });
}

// Puts together who is calling from several requests that differ in weight: the local device id
// must be had, while the engine information and the calling chat's record may fail and leave a
// thinner reply.
rpc::Task<TavikResult<json::Value>> whoami(Tavik tavik) {
  auto asking = local_device_id(tavik);
  TAVIK_CO_TRY(local, co_await std::move(asking));

  auto informing = tavik.request(proto::kEngineInfo, proto::NoParams{});
  auto info = co_await std::move(informing);  // a failure counts as no information

  const Origin origin = tavik.origin();
  std::optional<json::Value> chat;
  if (origin.chat_id) {
    auto resolving = resolve_chat(tavik, *origin.chat_id);
    // Awaited without TAVIK_CO_TRY so that a chat that can't be resolved does not fail the whole
    // call.
    auto found = co_await std::move(resolving);
    if (found) {
      auto reading = spaces_and_sessions(tavik);
      // Once the chat is found, a failure to read the lists for its summary does end the call.
      TAVIK_CO_TRY(lists, co_await std::move(reading));
      chat = summarize_chat(*found, lists.spaces, lists.sessions, now_utc());
    } else {
      // The caller still learns its chat's id, in an object of the same "id" form but without the
      // rest of the summary.
      ObjectWriter only_id;
      only_id.write_member("id", *origin.chat_id);
      chat = only_id.finish();
    }
  }

  // The scope goes on as the engine gave it, whatever its form.
  std::optional<json::Value> scope;
  // `info` is tested before it is dereferenced, since its failure was let through above. A reply
  // that is no object, or has no such member, leaves the scope empty.
  if (info && (*info)->is_object())
    if (const json::Node* member = (*info)->find("workspaceScope")) scope = json::Value::copy_of(*member);

  ObjectWriter o;
  o.write_member("chat", chat);
  o.write_member("originDeviceId", origin.device_id);
  o.write_member("localDeviceId", local);
  o.write_member("workspaceScope", scope);
  // The note depends on whether the call came from a chat at all, not on whether that chat could
  // be resolved.
  o.write_member("note", origin.chat_id
                             ? "Messages you send are attributed to this chat; it cannot message itself."
                             : "Not running inside a chat: messages are sent without attribution.");
  co_return o.finish();
}

rpc::Task<TavikResult<json::Value>> list_devices(Tavik tavik) {
  auto reading = local_device_and_devices(tavik);
  TAVIK_CO_TRY(seen, co_await std::move(reading));
  const base::Timestamp now = now_utc();
  co_return object_with("devices", device_entries(seen.devices, seen.local_device_id, now));
}

// Reads the device list first, because it supplies both the local id to compare with and the name
// for the reply, then resolves the argument to one id and asks that device.
rpc::Task<TavikResult<json::Value>> device_stats(Tavik tavik, proto::DeviceArgs args) {
  auto reading = local_device_and_devices(tavik);
  TAVIK_CO_TRY(seen, co_await std::move(reading));
  auto resolving = resolve_device(tavik, args.device);
  TAVIK_CO_TRY(id, co_await std::move(resolving));
  // Also decides the routing below: the request for the local device names no target, any other
  // carries the device's id.
  const bool local = id == seen.local_device_id;

  // The statistics go on as the device gave them.
  auto asking =
      tavik.try_request(proto::kDeviceStats, proto::NoParams{}, local ? std::nullopt : std::optional(id));
  auto stats = co_await std::move(asking);
  if (!stats) {
    // This one kind of error gets a text that tells the user what to do; all others are passed on
    // as the engine client words them.
    if (stats.error().kind == rpc::RpcError::Kind::UnknownMethod)
      co_return std::unexpected(
          TavikError::of("This device's running Vessik is too old to report stats: update Vessik and restart it"));
    co_return std::unexpected(TavikError::of(stats.error().display()));
  }

  // The id was resolved apart from the list read above, so it may not be in that list; the name
  // then stays empty.
  std::optional<std::string> name;
  for (const proto::Device& d : seen.devices)
    if (d.id == id) {
      name = d.name;
      break;
    }
  ObjectWriter device;
  device.write_member("id", id);
  device.write_member("name", name);
  device.write_member("local", local);
  ObjectWriter o;
  o.write_member("device", device.finish());
  o.write_member("stats", *stats);
  co_return o.finish();
}

rpc::Task<TavikResult<json::Value>> list_projects(Tavik tavik, proto::DeviceArgs args) {
  auto reading = spaces_and_devices(tavik);
  TAVIK_CO_TRY(lists, co_await std::move(reading));
  // Only the spaces are moved out; lists.devices must stay whole, as the device names are looked
  // up in it at the end.
  std::vector<proto::Space> kept = std::move(lists.spaces);
  auto narrowing = narrowed_to(tavik, named(args.device));
  TAVIK_CO_TRY(id, co_await std::move(narrowing));
  // Without an id nothing is erased and the projects of all devices are listed.
  if (id) std::erase_if(kept, [&](const proto::Space& s) { return s.device_id != *id; });
  co_return object_with("projects", project_entries(kept, lists.devices));
}

rpc::Task<TavikResult<json::Value>> list_harnesses(Tavik tavik, proto::DeviceArgs args) {
  auto narrowing = narrowed_to(tavik, named(args.device));
  TAVIK_CO_TRY(target, co_await std::move(narrowing));
  auto listing = harnesses(tavik, std::move(target));
  TAVIK_CO_TRY(list, co_await std::move(listing));
  co_return object_with("harnesses", harness_entries(list));
}

rpc::Task<TavikResult<json::Value>> list_models(Tavik tavik, proto::ListModelsArgs args) {
  // Checked before any request, so an unaccepted harness fails without asking the engine.
  auto harness = proto::accepted_harness(args.harness);
  if (!harness) co_return std::unexpected(TavikError::of(harness.error().display()));
  auto narrowing = narrowed_to(tavik, named(args.device));
  TAVIK_CO_TRY(target, co_await std::move(narrowing));
  auto listing = models(tavik, *harness, std::move(target));
  TAVIK_CO_TRY(list, co_await std::move(listing));
  ObjectWriter o;
  // Reports the accepted harness rather than the raw argument, which is why it was not moved into
  // the request above.
  o.write_member("harness", *harness);
  o.write_member("models", array_of(model_entries(list)));
  co_return o.finish();
}

// Narrows one reading of the chats step by step in `kept`, and only then sorts, counts and cuts.
// The spaces and sessions of the same reading serve the summaries.
rpc::Task<TavikResult<json::Value>> list_chats(Tavik tavik, proto::ListChatsArgs args) {
  auto reading = chats_spaces_and_sessions(tavik);
  TAVIK_CO_TRY(lists, co_await std::move(reading));
  std::vector<proto::Chat> kept = std::move(lists.chats);

  const std::optional<std::string> project = named(args.project);
  const std::optional<std::string> device = named(args.device);
  const std::optional<std::string> parent = named(args.parent);
  if (project) {
    // The device goes along to the project's lookup and is also applied as a filter of its own
    // further down.
    auto resolving = resolve_space(tavik, project, device);
    TAVIK_CO_TRY(space, co_await std::move(resolving));
    const std::string space_id = space.space ? space.space->id : std::string();
    // A chat that belongs to no project has an empty space_id, which compares unequal to any id,
    // so it is dropped here.
    std::erase_if(kept, [&](const proto::Chat& c) { return c.space_id != space_id; });
  }
  auto narrowing = narrowed_to(tavik, device);
  TAVIK_CO_TRY(id, co_await std::move(narrowing));
  if (id) std::erase_if(kept, [&](const proto::Chat& c) { return c.device_id != *id; });
  if (!args.include_archived) std::erase_if(kept, [](const proto::Chat& c) { return c.archived; });
  if (parent) {
    // The parent is looked up through the engine and not in `kept`, so the filters above have no
    // say in whether it is found. Only its direct children remain.
    auto resolving = resolve_chat(tavik, *parent);
    TAVIK_CO_TRY(found, co_await std::move(resolving));
    std::erase_if(kept, [&](const proto::Chat& c) { return c.parent_chat_id != found.id; });
  }
  // Must come before the cut below, so that the chats left out are the least recently active.
  sort_by_activity(kept);

  // Counted after the filters but before the cut, so the caller can tell that there is more: with
  // 30 matching chats and a limit of 20, total is 30 and 20 summaries follow.
  const std::uint64_t total = kept.size();
  const std::uint64_t limit = proto::chat_list_limit(args);
  const base::Timestamp now = now_utc();
  std::vector<json::Value> summaries;
  for (std::size_t i = 0; i < kept.size() && i < limit; ++i)
    summaries.push_back(summarize_chat(kept[i], lists.spaces, lists.sessions, now));
  ObjectWriter o;
  o.write_member("total", total);
  o.write_member("chats", array_of(summaries));
  co_return o.finish();
}

}  // namespace tavik::mcp::tools

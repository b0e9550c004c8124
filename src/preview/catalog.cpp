/*
 * Keeps the routes to local preview servers and publishes them as a snapshot. replace_local turns
 * the listeners of a scan into services, reusing identities from the registry and saving it when
 * new ones were needed, then swaps the routes and calls publish(). Writers take mutex_, which
 * publish() relies on. Look-ups by host name or id read the routes under the same mutex, while
 * snapshot() and proxy_port() read the last value sent. The generation is raised after such a
 * change, so a reader can tell whether what it read still holds.
 */
#include "preview/catalog.hpp"

#include <algorithm>
#include <set>

#include "base/utf8.hpp"
#include "preview/label.hpp"
#include "preview/server_kind.hpp"
#include "proto/unicode.hpp"

namespace tavik::preview {
namespace fs = std::filesystem;

namespace {


// "API" or "Docs" from a path's last component, or nothing.
std::optional<std::string> named_by(std::string_view path) {
  // A component that is empty or not valid UTF-8 names nothing; case is ignored, so "API" and
  // "api" both give "API".
  std::string stem = path_stem(path);
  if (stem.empty() || !base::is_valid_utf8(stem)) return std::nullopt;
  stem = proto::unicode::ascii_lower(stem);
  if (stem == "api" || stem == "api-server") return "API";
  if (stem == "docs" || stem == "documentation") return "Docs";
  return std::nullopt;
}

// Paths compare component by component.
bool path_less(const fs::path& a, const fs::path& b) { return a.compare(b) < 0; }

bool is_primary(const std::string& name) { return name == "Next.js" || name == "Astro" || name == "Vite"; }

}  // namespace

// Only the two generic names are refined; a recognised framework keeps its own. The command's
// tokens are tried in order before the folder, so a script called "docs" wins over a folder called
// "api".
std::string display_name(const Listener& listener) {
  const std::string name(framework(listener.command).name);
  if (name != "Node HTTP server" && name != "HTTP server") return name;
  for (const auto& token : listener.command)
    if (auto hit = named_by(token)) return *hit;
  // Trailing slashes are cut so that "/srv/docs/" is judged by "docs"; the size check leaves "/"
  // itself alone.
  std::string cwd = listener.cwd.native();
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  if (auto hit = named_by(cwd)) return *hit;
  return name;
}

std::expected<std::shared_ptr<Catalog>, PreviewError> Catalog::load(fs::path registry, std::string device_id,
                                                                    std::string device_name) {
  auto names = load_names(registry, device_name);
  if (!names) return std::unexpected(names.error());
  // The constructor is private, which std::make_shared couldn't reach.
  return std::shared_ptr<Catalog>(
      new Catalog(std::move(registry), std::move(device_id), std::move(device_name), std::move(*names)));
}

// The new table is built aside in `next` while routes_ still holds the last scan's, which is
// needed to recognise servers that are still running. Only the sort happens outside the lock, as
// it touches the argument alone.
std::expected<void, PreviewError> Catalog::replace_local(std::vector<std::pair<fs::path, Listener>> listeners) {
  // The order decides who wins below, where the first listener of a folder and port is kept: the
  // higher framework score, then one with an origin, then the earliest started. It also decides
  // which entries fall past the route limit, namely those whose folders sort last.
  std::stable_sort(listeners.begin(), listeners.end(), [](const auto& x, const auto& y) {
    if (x.first != y.first) return path_less(x.first, y.first);
    const auto sx = framework(x.second.command).score, sy = framework(y.second.command).score;
    if (sx != sy) return sx > sy;
    if (x.second.has_origin != y.second.has_origin) return x.second.has_origin;
    return std::tie(x.second.started_at, x.second.pid, x.second.addr) <
           std::tie(y.second.started_at, y.second.pid, y.second.addr);
  });

  std::lock_guard lock(mutex_);
  std::set<std::string> used = labels_in_use(names_);
  std::map<std::string, LocalRoute, std::less<>> next;
  std::set<std::pair<fs::path, std::uint16_t>> seen;
  bool grew = false;
  std::size_t taken = 0;
  for (auto& [dir, listener] : listeners) {
    // Counts entries looked at, including those skipped as duplicates just below.
    if (taken++ >= kMaxRoutes) break;
    // The address is not part of the pair, so a server listening on port 3000 over both IPv4 and
    // IPv6 in one folder yields a single route.
    if (!seen.emplace(dir, listener.addr.port).second) continue;
    const std::string key = project_key(dir);
    auto project_it = names_.projects.find(key);
    ProjectName* project = project_it == names_.projects.end() ? nullptr : &project_it->second;
    if (!project) {
      project = &new_project(names_, dir, used);
      grew = true;
    }
    const std::string fp = fingerprint(listener.cwd, listener.command, listener.addr.port);
    // The id this same process had on this port in the last table. Pid and start time together
    // identify the process even if the pid is reused.
    std::optional<std::string> previous;
    for (const auto& [id, route] : routes_)
      if (route.listener.pid == listener.pid && route.listener.started_at == listener.started_at &&
          route.listener.addr.port == listener.addr.port)
        previous = id;
    // The service held before is preferred, then another with the same fingerprint, so a server
    // restarted with the same folder, command and port gets its old id back under a new pid.
    // Services already in `next` are passed over, or two listeners would overwrite each other's
    // route.
    const ServiceName* chosen = nullptr;
    if (previous)
      for (const auto& s : project->services)
        if (s.fingerprint == fp && s.id == *previous && !next.contains(s.id)) {
          chosen = &s;
          break;
        }
    if (!chosen)
      for (const auto& s : project->services)
        if (s.fingerprint == fp && !next.contains(s.id)) {
          chosen = &s;
          break;
        }
    const std::string name = display_name(listener);
    if (!chosen) {
      chosen = &new_service(*project, name, fp, used);
      grew = true;
    }
    proto::PreviewService record;
    record.id = chosen->id;
    record.project_id = project->id;
    // A folder such as "/" has no last component and gets an empty name; "/srv/shop" gives "shop".
    fs::path last = dir.filename();
    record.project_name = last.empty() || last == "." || last == ".." ? "" : base::decode_utf8_lossy(last.native());
    record.project_cwd = key;
    record.device_id = device_id_;
    record.device_name = device_name_;
    // Device label "studio" and service label "shop" give "studio.shop.localhost". by_hostname
    // compares with this string as it stands.
    record.hostname = names_.device_label + "." + chosen->label + ".localhost";
    record.name = name;
    record.port = listener.addr.port;
    record.pid = listener.pid;
    record.cwd = base::decode_utf8_lossy(listener.cwd.native());
    record.started_at = listener.started_at;
    record.tavik_owned = listener.has_origin;
    record.chat_id = listener.chat_id;
    record.process = process_label(listener.command);
    // Copied out first, because the record that holds the id is moved in the same call.
    std::string id = record.id;
    next.insert_or_assign(std::move(id), LocalRoute{std::move(record), listener});
  }
  // Saved before the routes change, so no client is shown an identity that failed to reach the
  // registry. A scan that meets only known services writes nothing.
  if (grew)
    if (auto saved = save_names(path_, names_); !saved) return saved;
  routes_ = std::move(next);
  publish();
  return {};
}

void Catalog::set_proxy_status(std::uint16_t port, std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  proxy_port_ = port;
  proxy_error_ = std::move(error);
  publish();
}

// Rebuilds the whole snapshot from routes_ and the proxy fields. The generation rises even when
// nothing is sent, since a route's listener can change, its address for example, without showing
// in the snapshot.
void Catalog::publish() {
  proto::PreviewSnapshot snap;
  for (const auto& [id, route] : routes_) snap.services.push_back(route.service);
  // Within a project the primary frameworks come first, so "Vite" precedes "API"; then shorter
  // host names, with the text itself breaking ties.
  std::stable_sort(snap.services.begin(), snap.services.end(), [](const auto& a, const auto& b) {
    if (a.device_id != b.device_id) return a.device_id < b.device_id;
    if (a.project_cwd != b.project_cwd) return a.project_cwd < b.project_cwd;
    const bool pa = is_primary(a.name), pb = is_primary(b.name);
    if (pa != pb) return pa;
    if (a.hostname.size() != b.hostname.size()) return a.hostname.size() < b.hostname.size();
    return a.hostname < b.hostname;
  });
  snap.error = proxy_error_;
  snap.proxy_port = proxy_port_;
  // Periodic scans wake nobody when nothing visible changed.
  if (*sender_.borrow() != snap) sender_.send(std::move(snap));
  // After the snapshot: whoever sees the new generation reads the new state.
  generation_.fetch_add(1, std::memory_order_release);
}

// Sent without comparing, and not kept elsewhere: the next publish() builds from routes_ again and
// replaces it if it differs.
void Catalog::publish_snapshot(proto::PreviewSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  sender_.send(std::move(snapshot));
  generation_.fetch_add(1, std::memory_order_release);
}

proto::PreviewSnapshot Catalog::snapshot() const { return *sender_.borrow(); }

std::uint16_t Catalog::proxy_port() const { return sender_.borrow()->proxy_port; }

// Goes through the routes one by one, as they are keyed by id. The copy is made under the lock and
// stays valid after a later scan replaces the table.
std::optional<proto::PreviewService> Catalog::by_hostname(std::string_view host) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, route] : routes_)
    if (route.service.hostname == host) return route.service;
  return std::nullopt;
}

std::optional<LocalRoute> Catalog::local_route(std::string_view service_id) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(service_id);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavik::preview

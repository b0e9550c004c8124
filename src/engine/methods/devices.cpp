// This device and its statistics.
//
// DeviceStats answers a snapshot of the machine (system, processor, memory,
// volumes, uptime, load, battery, the engine's version), gathered from
// /proc, /sys and the mount table and kept for 5 seconds. A network share
// that stopped answering is an ordinary event on a laptop, and any agent may
// ask: so the gathering runs on a thread of its own, never on the runtime's,
// one at a time (a caller that comes while it runs waits for it, holding no
// thread), and each volume is asked on a thread of its own for a moment at
// most. A volume that does not answer in time is left out, and is not asked
// again until its question comes back: it keeps one thread, never one per
// snapshot.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "base/time.hpp"
#include "base/version.hpp"
#include "engine/assembly/engine_core.hpp"
#include "engine/assembly/services.hpp"
#include "async/watch.hpp"
#include "engine/core/disposable_worker.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/rows.hpp"
#include "proto/device_methods.hpp"

namespace tavik::engine {
namespace {

namespace fs = std::filesystem;

using proto::BatteryStats;
using proto::CpuStats;
using proto::DeviceStats;
using proto::GpuStats;
using proto::LoadAverage;
using proto::MemoryStats;
using proto::OsStats;
using proto::StorageStats;
using proto::TavikStats;
using proto::VolumeStats;

// What a collection measures: the engine's data folder, the home folder
// (none when HOME is unset or empty) and the build identifier.
struct StatsPlaces {
  fs::path data;
  std::optional<fs::path> home;
  std::optional<std::string> build;
};

std::optional<std::string> non_empty(std::string_view text) {
  auto trimmed = base::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_trimmed(const fs::path& path) {
  auto text = base::read_file(path);
  if (!text) return std::nullopt;
  return non_empty(*text);
}

// "key: value" lines of /proc files, value by key.
std::optional<std::string> proc_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (base::trim_white_space(std::string_view(line).substr(0, colon)) == key)
      return non_empty(std::string_view(line).substr(colon + 1));
  }
  return std::nullopt;
}

// The value of KEY="value" in /etc/os-release.
std::optional<std::string> os_release_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
    return non_empty(value);
  }
  return std::nullopt;
}

// How long a volume (or a folder on it) is given to answer.
constexpr auto kVolumeAnswer = std::chrono::seconds(2);

// The questions to volumes that have not come back in time, by the path
// asked. Lives as long as the process: the threads left waiting use it.
class SlowVolumes {
 public:
  static SlowVolumes& instance() {
    static auto* slow = new SlowVolumes;
    return *slow;
  }

  // `job`'s answer about `path`, or none when it takes longer than
  // kVolumeAnswer or an earlier question about `path` is still waiting.
  template <class T>
  std::optional<T> ask(const std::string& path, std::function<T()> job) {
    struct Question {
      bool answered = false;  // guarded by mutex_
      bool abandoned = false;
    };
    auto question = std::make_shared<Question>();
    {
      std::lock_guard lock(mutex_);
      if (waiting_.contains(path)) return std::nullopt;
    }
    auto timed = [this, path, question, job = std::move(job)] {
      T answer = job();
      std::lock_guard lock(mutex_);
      question->answered = true;
      if (question->abandoned) waiting_.erase(path);
      return answer;
    };
    auto got = disposable_worker<T>("volume-size", std::move(timed), kVolumeAnswer);
    if (!got) {
      std::lock_guard lock(mutex_);
      if (!question->answered) {
        question->abandoned = true;
        waiting_.insert(path);
      }
    }
    return got;
  }

 private:
  SlowVolumes() = default;
  std::mutex mutex_;  // guards waiting_ and the questions' flags
  std::set<std::string> waiting_;
};

// `path`'s status, asked for at most kVolumeAnswer.
std::optional<struct stat> bounded_stat(const fs::path& path) {
  std::function<std::optional<struct stat>()> job = [path]() -> std::optional<struct stat> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
  };
  auto got = SlowVolumes::instance().ask(path.string(), std::move(job));
  return got ? *got : std::nullopt;
}

// The mounted file systems with their sizes; those that do not answer in
// time are left out.
std::vector<VolumeStats> mounted_volumes() {
  std::vector<VolumeStats> out;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string source, mount_point, type;
    if (!(fields >> source >> mount_point >> type)) continue;
    // The mount table escapes blanks as octal.
    std::string decoded;
    for (std::size_t i = 0; i < mount_point.size(); ++i) {
      if (mount_point[i] == '\\' && i + 3 < mount_point.size()) {
        decoded.push_back(static_cast<char>(std::stoi(mount_point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        decoded.push_back(mount_point[i]);
      }
    }
    struct Sizes {
      struct statvfs vfs;
      std::optional<dev_t> device;
    };
    std::function<std::optional<Sizes>()> ask_sizes = [decoded]() -> std::optional<Sizes> {
      Sizes sizes{};
      if (::statvfs(decoded.c_str(), &sizes.vfs) != 0) return std::nullopt;
      struct stat st {};
      if (::stat(decoded.c_str(), &st) == 0) sizes.device = st.st_dev;
      return sizes;
    };
    auto asked = SlowVolumes::instance().ask(decoded, std::move(ask_sizes));
    if (!asked || !*asked) continue;
    const struct statvfs& vfs = (*asked)->vfs;
    VolumeStats v;
    v.mount_point = decoded;
    if (auto name = non_empty(source); name && !name->starts_with('/') && !name->starts_with('\\')) v.name = name;
    v.file_system = non_empty(type);
    v.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    const std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    v.available_bytes = std::min(available, v.total_bytes);
    v.used_bytes = v.total_bytes > available ? v.total_bytes - available : 0;
    if ((*asked)->device) v.device = *(*asked)->device;
    out.push_back(std::move(v));
  }
  return out;
}

bool listed(const VolumeStats& v) {
  if (v.total_bytes == 0) return false;
  const std::string type = v.file_system.value_or("");
  for (std::string_view hidden : {"tmpfs", "devfs", "autofs", "nullfs", "overlay", "squashfs"})
    if (type == hidden) return false;
  const std::string_view mp = v.mount_point;
  if (mp.starts_with("/System/Volumes/") && mp != "/System/Volumes/Data") return false;
  return !mp.starts_with("/private/var/vm") && !mp.starts_with("/snap/") && !mp.starts_with("/boot/efi");
}

// The volume holding `path` (or its nearest existing parent).
std::optional<VolumeStats> volume_for(fs::path path, const std::vector<VolumeStats>& volumes) {
  std::optional<struct stat> st = bounded_stat(path);
  while (!st && path.has_parent_path() && path.parent_path() != path) {
    path = path.parent_path();
    st = bounded_stat(path);
  }
  const VolumeStats* best = nullptr;
  if (st) {
    for (const auto& v : volumes)
      if (v.device == st->st_dev && (!best || v.mount_point.size() >= best->mount_point.size())) best = &v;
    if (best) return *best;
  }
  for (const auto& v : volumes)
    if (base::path_is_within(path, v.mount_point) && (!best || v.mount_point.size() >= best->mount_point.size()))
      best = &v;
  if (best) return *best;
  return std::nullopt;
}

std::optional<BatteryStats> battery_stats() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/class/power_supply", ec)) {
    if (read_trimmed(entry.path() / "type") != "Battery") continue;
    BatteryStats b;
    if (auto capacity = read_trimmed(entry.path() / "capacity")) b.percent = std::clamp(std::atof(capacity->c_str()), 0.0, 100.0);
    if (auto status = read_trimmed(entry.path() / "status")) b.charging = *status == "Charging";
    for (const auto& supply : fs::directory_iterator("/sys/class/power_supply", ec))
      if (read_trimmed(supply.path() / "type") == "Mains") b.on_ac_power = read_trimmed(supply.path() / "online") == "1";
    return b;
  }
  return std::nullopt;
}

DeviceStats collect(const StatsPlaces& places) {
  DeviceStats s;
  const std::string cpuinfo = base::read_file("/proc/cpuinfo").value_or("");
  s.cpu.model = proc_value(cpuinfo, "model name");
  if (auto cores = proc_value(cpuinfo, "cpu cores"); cores && std::atoll(cores->c_str()) > 0)
    s.cpu.physical_cores = static_cast<std::uint64_t>(std::atoll(cores->c_str()));
  if (long online = ::sysconf(_SC_NPROCESSORS_ONLN); online > 0) s.cpu.logical_cores = static_cast<std::uint64_t>(online);

  const std::string meminfo = base::read_file("/proc/meminfo").value_or("");
  auto kib = [&](std::string_view key) -> std::optional<std::uint64_t> {
    auto v = proc_value(meminfo, key);
    if (!v) return std::nullopt;
    std::uint64_t n = std::strtoull(v->c_str(), nullptr, 10) * 1024;
    if (n == 0) return std::nullopt;
    return n;
  };
  s.memory.total_bytes = kib("MemTotal");
  if (auto available = kib("MemAvailable"); available && s.memory.total_bytes)
    s.memory.available_bytes = std::min(*available, *s.memory.total_bytes);

  struct utsname uts {};
  if (::uname(&uts) == 0) {
    s.os.name = non_empty(uts.sysname);
    s.os.kernel = non_empty(uts.release);
    s.os.arch = non_empty(uts.machine);
  }
  const std::string release = base::read_file("/etc/os-release").value_or("");
  s.os.version = os_release_value(release, "VERSION_ID");
  s.os.long_version = os_release_value(release, "PRETTY_NAME");

  struct sysinfo info {};
  if (::sysinfo(&info) == 0 && info.uptime > 0) s.uptime_seconds = static_cast<std::uint64_t>(info.uptime);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = 0;
  s.load_average = LoadAverage{load[0], load[1], load[2]};

  const auto volumes = mounted_volumes();
  s.storage.tavik_data = volume_for(places.data, volumes);
  if (places.home) s.storage.home = volume_for(*places.home, volumes);
  for (const auto& v : volumes)
    if (listed(v)) s.storage.volumes.push_back(v);
  if (s.cpu.model && s.cpu.model->starts_with("Apple")) s.gpus = std::vector<GpuStats>{{*s.cpu.model}};
  s.battery = battery_stats();
  s.collected_at = base::format_rfc3339_ms(base::now_ms());
  s.tavik = {std::string(base::kVersion), places.build};
  return s;
}

// One snapshot for every caller within 5 seconds of its collection, and one
// gathering at a time, which every caller that comes while it runs waits for.
class StatsCache {
 public:
  static StatsCache& instance() {
    // Never destroyed: a gathering's thread may outlive every engine.
    static auto* cache = new StatsCache;
    return *cache;
  }

  // The snapshot; none when no thread could be started to gather it.
  Task<std::optional<DeviceStats>> snapshot(StatsPlaces places) {
    std::shared_ptr<Gathering> gathering;
    {
      std::lock_guard lock(mutex_);
      if (entry_ && std::chrono::steady_clock::now() - entry_->second < kFor) gathering = done_with(entry_->first);
      else if (running_) gathering = running_;
      else if (!(gathering = start(std::move(places)))) co_return std::nullopt;
    }
    const std::uint64_t seen = gathering->done.version();
    if (gathering->stats.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      co_await gathering->done.wait_past(seen);
    co_return gathering->stats.get();
  }

 private:
  struct Gathering {
    std::shared_future<std::optional<DeviceStats>> stats;
    async::ChangeNotifier done;  // moves on once `stats` is set
  };

  StatsCache() = default;

  static std::shared_ptr<Gathering> done_with(const DeviceStats& stats) {
    auto gathering = std::make_shared<Gathering>();
    std::promise<std::optional<DeviceStats>> promise;
    gathering->stats = promise.get_future().share();
    promise.set_value(stats);
    return gathering;
  }

  // Starts a gathering on a thread of its own; none when the system gave no
  // thread. Called with mutex_ held.
  std::shared_ptr<Gathering> start(StatsPlaces places) {
    auto gathering = std::make_shared<Gathering>();
    auto promise = std::make_shared<std::promise<std::optional<DeviceStats>>>();
    gathering->stats = promise->get_future().share();
    try {
      std::thread([this, gathering, promise, places = std::move(places)] {
        name_this_thread("device-stats");
        DeviceStats stats = collect(places);
        {
          std::lock_guard lock(mutex_);
          entry_.emplace(stats, std::chrono::steady_clock::now());
          running_.reset();
        }
        promise->set_value(std::move(stats));
        gathering->done.notify();
      }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    running_ = gathering;
    return gathering;
  }

  static constexpr auto kFor = std::chrono::seconds(5);
  std::mutex mutex_;  // guards entry_ and running_; never held during a gathering
  std::optional<std::pair<DeviceStats, std::chrono::steady_clock::time_point>> entry_;
  std::shared_ptr<Gathering> running_;
};

StatsPlaces places_of(const MethodCall& call) {
  StatsPlaces places;
  places.data = call.services->uploads ? call.services->uploads->root() : call.services->data_dir;
  if (const char* home = std::getenv("HOME"); home && *home) places.home = fs::path(home);
  if (call.engine && !call.engine->build.empty()) places.build = call.engine->build;
  return places;
}

}  // namespace

void add_device_methods(MethodTable& table) {
  table.add(
      proto::kDeviceStats, {.agents = true},
      handler(proto::kDeviceStats, [](MethodCall call, NoParams) -> rpc::Task<rpc::RpcResult<DeviceStats>> {
        StatsPlaces places = places_of(call);
        auto stats = co_await StatsCache::instance().snapshot(std::move(places));
        if (!stats) co_return std::unexpected(rpc::RpcError::failed("the device statistics could not be gathered"));
        co_return std::move(*stats);
      }));
  table.add(proto::kLocalDevice, {.agents = true},
            handler(proto::kLocalDevice,
                    [](MethodCall call, NoParams) -> rpc::Task<rpc::RpcResult<proto::LocalDeviceReply>> {
                      co_return proto::LocalDeviceReply{call.engine->device_id};
                    }));
}

}  // namespace tavik::engine

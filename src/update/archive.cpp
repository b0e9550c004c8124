#include "update/archive.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "update/apply.hpp"

extern char** environ;

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;

UpdateError refuse(const std::string& name, std::string_view why) {
  return UpdateError{fmt::format("the release archive is unsafe: {} {}", name.empty() ? "a member" : "`" + name + "`", why), {}};
}

// Reads exactly `n` bytes; false at the end of the stream.
bool read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::string field(const char* h, std::size_t off, std::size_t len) {
  std::size_t n = 0;
  while (n < len && h[off + n] != '\0') ++n;
  return std::string(h + off, n);
}

std::optional<std::uint64_t> number(const char* h, std::size_t off, std::size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(h + off);
  if (p[0] & 0x80) {  // base-256, GNU's form for large values
    std::uint64_t v = p[0] & 0x7f;
    for (std::size_t i = 1; i < len; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::uint64_t v = 0;
  bool any = false;
  for (std::size_t i = 0; i < len; ++i) {
    char c = h[off + i];
    if (c == ' ' && !any) continue;
    if (c < '0' || c > '7') break;
    any = true;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start <= name.size();) {
    auto slash = name.find('/', start);
    std::string_view piece = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The member's path below the extraction folder, none for a member that
// stripping removes entirely; a failure for an unsafe name.
UpdateResult<std::optional<std::vector<std::string>>> placed(const std::string& name, int strip) {
  if (name.starts_with("/")) return std::unexpected(refuse(name, "has an absolute path"));
  auto parts = components(name);
  for (const auto& p : parts)
    if (p == "..") return std::unexpected(refuse(name, "climbs out with \"..\""));
  if (static_cast<int>(parts.size()) <= strip) return std::optional<std::vector<std::string>>{};
  parts.erase(parts.begin(), parts.begin() + strip);
  return std::optional<std::vector<std::string>>{std::move(parts)};
}

// Pax records "LEN key=value\n"; only the path and the link path matter.
void read_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::string>& link) {
  while (!data.empty()) {
    auto sp = data.find(' ');
    if (sp == std::string_view::npos) return;
    std::size_t len = std::strtoull(std::string(data.substr(0, sp)).c_str(), nullptr, 10);
    if (len <= sp || len > data.size()) return;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    auto eq = rec.find('=');
    if (eq != std::string_view::npos) {
      auto key = rec.substr(0, eq);
      auto value = std::string(rec.substr(eq + 1));
      if (key == "path") path = value;
      if (key == "linkpath") link = value;
    }
    data.remove_prefix(len);
  }
}

UpdateResult<void> check_stream(int fd, int strip) {
  char h[kBlock];
  std::optional<std::string> long_name, long_link, pax_path, pax_link;
  int zero_blocks = 0;
  // The links unpacked so far: nothing may be written through one, which
  // is how a pair of harmless-looking links reaches outside.
  std::set<std::vector<std::string>> links;
  for (;;) {
    if (!read_exact(fd, h, kBlock)) {
      if (zero_blocks > 0) return {};
      return std::unexpected(UpdateError{"the release archive is cut short", {}});
    }
    if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) {
      if (++zero_blocks == 2) return {};
      continue;
    }
    zero_blocks = 0;
    const char type = h[156];
    auto size = number(h, 124, 12);
    auto mode = number(h, 100, 8);
    if (!size || !mode) return std::unexpected(UpdateError{"the release archive has a damaged header", {}});
    const std::uint64_t padded = (*size + kBlock - 1) / kBlock * kBlock;
    auto read_data = [&]() -> UpdateResult<std::string> {
      if (*size > (1u << 20)) return std::unexpected(UpdateError{"the release archive has an oversized header", {}});
      std::string data(padded, '\0');
      if (!read_exact(fd, data.data(), padded)) return std::unexpected(UpdateError{"the release archive is cut short", {}});
      data.resize(*size);
      return data;
    };
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      auto data = read_data();
      if (!data) return std::unexpected(data.error());
      if (type == 'L') long_name = data->substr(0, data->find('\0'));
      if (type == 'K') long_link = data->substr(0, data->find('\0'));
      if (type == 'x') read_pax(*data, pax_path, pax_link);
      continue;
    }
    std::string name = field(h, 0, 100);
    if (std::memcmp(h + 257, "ustar", 5) == 0) {
      std::string prefix = field(h, 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    if (long_name) name = *long_name;
    if (pax_path) name = *pax_path;
    std::string link = field(h, 157, 100);
    if (long_link) link = *long_link;
    if (pax_link) link = *pax_link;
    long_name.reset();
    long_link.reset();
    pax_path.reset();
    pax_link.reset();

    auto where = placed(name, strip);
    if (!where) return std::unexpected(where.error());
    if (*mode & (S_ISUID | S_ISGID)) return std::unexpected(refuse(name, "is setuid or setgid"));
    if (*where) {
      std::vector<std::string> prefix;
      for (std::size_t i = 0; i + 1 < (*where)->size(); ++i) {
        prefix.push_back((**where)[i]);
        if (links.contains(prefix)) return std::unexpected(refuse(name, "lies behind a link"));
      }
      if (type == '2') links.insert(**where);
    }
    switch (type) {
      case '0':
      case '\0':
      case '7':
      case '5': break;
      case '2': {  // a symbolic link: its target must stay inside
        if (link.starts_with("/")) return std::unexpected(refuse(name, "links to an absolute path"));
        if (!*where) break;
        long depth = static_cast<long>((*where)->size()) - 1;  // folders above the link, inside the root
        for (const auto& part : components(link)) {
          depth += part == ".." ? -1 : 1;
          if (depth < 0) return std::unexpected(refuse(name, "links outside the release"));
        }
        break;
      }
      case '1': {  // a hard link names another member
        auto target = placed(link, strip);
        if (!target) return std::unexpected(refuse(name, "is a hard link out of the release"));
        break;
      }
      case '3':
      case '4': return std::unexpected(refuse(name, "is a device"));
      case '6': return std::unexpected(refuse(name, "is a FIFO"));
      default: return std::unexpected(refuse(name, fmt::format("has an unsupported member type '{}'", type)));
    }
    // Skip the member's data.
    for (std::uint64_t left = padded; left > 0;) {
      char buf[65536];
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf));
      if (!read_exact(fd, buf, n)) return std::unexpected(UpdateError{"the release archive is cut short", {}});
      left -= n;
    }
  }
}

}  // namespace

UpdateResult<void> check_archive(const fs::path& path, int strip) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0)
    return std::unexpected(UpdateError{"reading the release archive", base::io_error_from_errno("pipe", path, errno)});
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  std::string file = path.string();
  std::vector<char*> argv = {const_cast<char*>("gzip"), const_cast<char*>("-dc"), const_cast<char*>("--"),
                             file.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "gzip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::unexpected(UpdateError{"running gzip", base::io_error_from_errno("spawn", "gzip", rc)});
  }
  auto checked = check_stream(pipefd[0], strip);
  ::close(pipefd[0]);  // gzip ends on a broken pipe when the check stopped early
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!checked) return checked;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(UpdateError{"the release archive is not a gzip-compressed tar file", {}});
  return {};
}

UpdateResult<void> extract_archive(const fs::path& path, const fs::path& dest, int strip) {
  if (auto checked = check_archive(path, strip); !checked) return checked;
  if (::mkdir(dest.c_str(), 0700) != 0)
    return std::unexpected(UpdateError{"creating " + dest.string(), base::io_error_from_errno("mkdir", dest, errno)});
  std::vector<std::string> args = {"-xzf", path.string(), "-C", dest.string(), "--no-same-owner",
                                   "--no-same-permissions"};
  if (strip > 0) args.push_back("--strip-components=" + std::to_string(strip));
  return run("tar", args);
}

}  // namespace tavik::update

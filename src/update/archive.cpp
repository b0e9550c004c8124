#include "update/archive.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "update/release.hpp"
#include "update/tied_child.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 512;
constexpr std::uint64_t kMaxHeaderData = 1u << 20;

UpdateError refuse(const std::string& name, std::string_view why) {
  return UpdateError{fmt::format("the release archive is unsafe: {} {}", name.empty() ? "a member" : "`" + name + "`", why), {}};
}

UpdateError cut_short() { return UpdateError{"the release archive is cut short", {}}; }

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

// A write to a pipe whose reader is gone fails with EPIPE instead of
// raising SIGPIPE, which would end the engine.
bool write_all(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool ok = true;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE && !was_pending) {
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
      }
      ok = false;
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

std::string field(const char* h, std::size_t off, std::size_t len) {
  std::size_t n = 0;
  while (n < len && h[off + n] != '\0') ++n;
  return std::string(h + off, n);
}

std::optional<std::uint64_t> number(const char* h, std::size_t off, std::size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(h + off);
  if (p[0] & 0x80) {  // base-256, GNU's form for large values
    if (p[0] & 0x40) return std::nullopt;  // negative
    std::uint64_t v = p[0] & 0x3f;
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
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// A header's checksum, as tar accepts it: the sum of its bytes, the
// checksum field counted as spaces, taken as unsigned or as signed bytes.
bool checksum_matches(const char* h) {
  auto recorded = number(h, 148, 8);
  if (!recorded) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(h[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(h[i]);
  }
  return *recorded == unsigned_sum || static_cast<std::int64_t>(*recorded) == signed_sum;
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

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

using Place = std::vector<std::string>;

// The member's path below the extraction folder, none for a member that
// stripping removes entirely; a failure for an unsafe name.
UpdateResult<std::optional<Place>> placed(const std::string& name, int strip) {
  if (name.starts_with("/")) return std::unexpected(refuse(name, "has an absolute path"));
  auto parts = components(name);
  for (const auto& p : parts)
    if (p == "..") return std::unexpected(refuse(name, "climbs out with \"..\""));
  if (static_cast<int>(parts.size()) <= strip) return std::optional<Place>{};
  parts.erase(parts.begin(), parts.begin() + strip);
  return std::optional<Place>{std::move(parts)};
}

// The records of a pax extended header that decide where a member lands
// and where its data ends, as tar reads them ("LEN key=value\n").
struct PaxRecords {
  std::optional<std::string> path, link;
  std::optional<std::uint64_t> size;
};

UpdateResult<PaxRecords> read_pax(std::string_view data) {
  PaxRecords out;
  const auto damaged = [] { return UpdateError{"the release archive has a damaged extended header", {}}; };
  while (!data.empty()) {
    auto sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return std::unexpected(damaged());
    std::uint64_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9' || len > data.size()) return std::unexpected(damaged());
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return std::unexpected(damaged());
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    auto eq = rec.find('=');
    if (eq == std::string_view::npos) return std::unexpected(damaged());
    auto key = rec.substr(0, eq);
    auto value = std::string(rec.substr(eq + 1));
    if (key == "path") out.path = value;
    if (key == "linkpath") out.link = value;
    if (key == "size") {
      std::uint64_t v = 0;
      if (value.empty()) return std::unexpected(damaged());
      for (char c : value) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::unexpected(damaged());
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      out.size = v;
    }
    if (key.starts_with("GNU.sparse.")) return std::unexpected(UpdateError{"the release archive holds a sparse file", {}});
    data.remove_prefix(len);
  }
  return out;
}

// One pax record, its length counting itself.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return fmt::format("{} {}={}\n", len, key, value);
}

void put_octal(char* h, std::size_t off, std::size_t len, std::uint64_t v) {
  const std::string digits = fmt::format("{:0{}o}", v, len - 1);
  std::memcpy(h + off, digits.data(), len - 1);
  h[off + len - 1] = '\0';
}

void put_text(char* h, std::size_t off, std::size_t len, std::string_view text) {
  std::memcpy(h + off, text.data(), std::min(len, text.size()));
}

// A plain ustar header for GNU tar to unpack: the name and link as this
// check read them (longer ones in a pax header of their own before it), no
// owners, no special bits.
std::string ustar_header(const std::string& name, const std::string& link, char type, std::uint64_t mode,
                         std::uint64_t size, std::uint64_t mtime) {
  std::string out;
  auto block = [](const std::string& n, const std::string& l, char t, std::uint64_t m, std::uint64_t s,
                  std::uint64_t when) {
    std::string h(kBlock, '\0');
    put_text(h.data(), 0, 100, n);
    put_octal(h.data(), 100, 8, m);
    put_octal(h.data(), 108, 8, 0);
    put_octal(h.data(), 116, 8, 0);
    put_octal(h.data(), 124, 12, s);
    put_octal(h.data(), 136, 12, std::min<std::uint64_t>(when, 077777777777));
    h[156] = t;
    put_text(h.data(), 157, 100, l);
    std::memcpy(h.data() + 257, "ustar\0" "00", 8);
    std::memset(h.data() + 148, ' ', 8);
    std::uint64_t sum = 0;
    for (unsigned char c : h) sum += c;
    put_octal(h.data(), 148, 7, sum);
    h[155] = ' ';
    return h;
  };
  if (name.size() > 100 || link.size() > 100) {
    std::string records;
    if (name.size() > 100) records += pax_record("path", name);
    if (link.size() > 100) records += pax_record("linkpath", link);
    out += block("././@PaxHeader", "", 'x', 0644, records.size(), mtime);
    records.resize((records.size() + kBlock - 1) / kBlock * kBlock, '\0');
    out += records;
  }
  out += block(name.size() > 100 ? std::string("././@LongName") : name, link.size() > 100 ? std::string() : link, type,
               mode, size, mtime);
  return out;
}

// Reads the tar stream on `in` member by member, as GNU tar would read it,
// and refuses it at the first member that could land outside the folder or
// is more than a plain file, folder or link inside it. When `out` is a
// descriptor, what passed is written to it as a plain tar stream in which
// every member is named as it was read here, so that tar unpacks exactly
// what was checked.
class Vetting {
 public:
  Vetting(int in, int out, int strip, const ArchiveLimits& limits, const StopSignal* stop)
      : in_(in), out_(out), strip_(strip), limits_(limits), stop_(stop) {}

  UpdateResult<void> run() {
    char h[kBlock];
    std::optional<std::string> long_name, long_link;
    std::optional<PaxRecords> pax;
    int zero_blocks = 0;
    for (;;) {
      if (!take(h, kBlock)) {
        if (failed_) return std::unexpected(*failed_);
        if (zero_blocks > 0) return finish();
        return std::unexpected(cut_short());
      }
      if (std::all_of(h, h + kBlock, [](char c) { return c == '\0'; })) {
        if (++zero_blocks == 2) return finish();
        continue;
      }
      if (zero_blocks > 0) return std::unexpected(UpdateError{"the release archive has members past its end", {}});
      if (!checksum_matches(h)) return std::unexpected(UpdateError{"the release archive has a damaged header", {}});
      const char type = h[156];
      auto header_size = number(h, 124, 12);
      auto mode = number(h, 100, 8);
      auto mtime = number(h, 136, 12);
      if (!header_size || !mode) return std::unexpected(UpdateError{"the release archive has a damaged header", {}});
      auto read_data = [&](std::uint64_t size) -> UpdateResult<std::string> {
        if (size > kMaxHeaderData) return std::unexpected(UpdateError{"the release archive has an oversized header", {}});
        if (size > limits_.header_bytes - std::min(header_bytes_, limits_.header_bytes))
          return std::unexpected(UpdateError{
              fmt::format("the release archive's extended headers hold more than {} bytes", limits_.header_bytes), {}});
        header_bytes_ += size;
        std::string data((size + kBlock - 1) / kBlock * kBlock, '\0');
        if (!take(data.data(), data.size())) return std::unexpected(short_or_failed());
        data.resize(size);
        return data;
      };
      if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        auto data = read_data(*header_size);
        if (!data) return std::unexpected(data.error());
        if (type == 'L') long_name = data->substr(0, data->find('\0'));
        if (type == 'K') long_link = data->substr(0, data->find('\0'));
        if (type == 'x' || type == 'g') {
          auto records = read_pax(*data);
          if (!records) return std::unexpected(records.error());
          // Global records that rename members or move their ends would
          // apply to every later member; a release has no use for them.
          if (type == 'g' && (records->path || records->link || records->size))
            return std::unexpected(UpdateError{"the release archive has a global header that renames its members", {}});
          if (type == 'x') pax = *records;
        }
        continue;
      }
      std::string name = field(h, 0, 100);
      // Only the POSIX header has a prefix; the old GNU one keeps other
      // fields in those bytes, and tar ignores them as names.
      if (std::memcmp(h + 257, "ustar\0", 6) == 0) {
        std::string prefix = field(h, 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      std::string link = field(h, 157, 100);
      std::uint64_t size = *header_size;
      if (long_name) name = *long_name;
      if (long_link) link = *long_link;
      if (pax && pax->path) name = *pax->path;
      if (pax && pax->link) link = *pax->link;
      if (pax && pax->size) size = *pax->size;
      long_name.reset();
      long_link.reset();
      pax.reset();
      // Links and folders carry no data, whatever their size field says.
      if (type == '1' || type == '2' || type == '5') size = 0;
      if (auto m = member(name, link, type, *mode, size, mtime.value_or(0)); !m) return m;
    }
  }

 private:
  UpdateResult<void> member(const std::string& name, const std::string& link, char type, std::uint64_t mode,
                            std::uint64_t size, std::uint64_t mtime) {
    if (++members_ > limits_.members)
      return std::unexpected(UpdateError{fmt::format("the release archive has more than {} members", limits_.members), {}});
    auto where = placed(name, strip_);
    if (!where) return std::unexpected(where.error());
    if (mode & (S_ISUID | S_ISGID)) return std::unexpected(refuse(name, "is setuid or setgid"));
    char out_type = type;
    switch (type) {
      case '0':
      case '\0':
      case '7': out_type = '0'; break;
      case '5':
      case '1':
      case '2': break;
      case '3':
      case '4': return std::unexpected(refuse(name, "is a device"));
      case '6': return std::unexpected(refuse(name, "is a FIFO"));
      default: return std::unexpected(refuse(name, fmt::format("has an unsupported member type '{}'", type)));
    }
    std::string out_link;
    if (*where) {
      const Place& at = **where;
      for (std::size_t i = 1; i < at.size(); ++i)
        if (links_.contains(Place(at.begin(), at.begin() + static_cast<long>(i))))
          return std::unexpected(refuse(name, "lies behind a link"));
      if (links_.contains(at)) return std::unexpected(refuse(name, "replaces a link"));
      if (type == '2') {
        if (auto inside = link_stays_inside(name, at, link); !inside) return inside;
        out_link = link;
      }
      if (type == '1') {
        auto target = placed(link, strip_);
        if (!target || !*target) return std::unexpected(refuse(name, "is a hard link out of the release"));
        for (std::size_t i = 1; i < (*target)->size(); ++i)
          if (links_.contains(Place((*target)->begin(), (*target)->begin() + static_cast<long>(i))))
            return std::unexpected(refuse(name, "is a hard link through a link"));
        // It would be a second symbolic link, made where no link check
        // has looked.
        if (links_.contains(**target)) return std::unexpected(refuse(name, "is a hard link to a symbolic link"));
        out_link = joined(**target);
      }
    } else if (type == '2' && link.starts_with("/")) {
      return std::unexpected(refuse(name, "links to an absolute path"));
    }
    if (out_type == '0') {
      if (size > limits_.unpacked_bytes - std::min(unpacked_, limits_.unpacked_bytes))
        return std::unexpected(UpdateError{
            fmt::format("the release archive unpacks to more than {} bytes", limits_.unpacked_bytes), {}});
      unpacked_ += size;
    }
    const bool keep = *where && out_ >= 0;
    if (keep) {
      std::string header = ustar_header(joined(**where) + (out_type == '5' ? "/" : ""), out_link, out_type,
                                        mode & 0777, size, mtime);
      if (!write_all(out_, header.data(), header.size())) return std::unexpected(unpacker_gone());
    }
    // The member's data, passed on or skipped.
    const std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
    for (std::uint64_t left = padded; left > 0;) {
      char buf[65536];
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf));
      if (!take(buf, n)) return std::unexpected(short_or_failed());
      if (keep && !write_all(out_, buf, n)) return std::unexpected(unpacker_gone());
      left -= n;
    }
    return {};
  }

  // A symbolic link's target, followed from the link's folder through the
  // links unpacked before it, must stay inside; and no link unpacked later
  // may stand where it passes.
  UpdateResult<void> link_stays_inside(const std::string& name, const Place& at, const std::string& link) {
    if (link.starts_with("/")) return std::unexpected(refuse(name, "links to an absolute path"));
    if (passed_.contains(at)) return std::unexpected(refuse(name, "stands where another link passes"));
    Place cur(at.begin(), at.end() - 1);
    const auto parts = components(link);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == "..") {
        if (cur.empty()) return std::unexpected(refuse(name, "links outside the release"));
        cur.pop_back();
      } else {
        cur.push_back(parts[i]);
        if (i + 1 < parts.size() && links_.contains(cur)) return std::unexpected(refuse(name, "links through another link"));
      }
      if (i + 1 < parts.size()) passed_.insert(cur);
    }
    links_.insert(at);
    return {};
  }

  // Reads exactly `n` bytes of the stream, counted against its bound;
  // false at its end, or with `failed_` set when it is past its bound or a
  // stop was raised.
  bool take(char* buf, std::size_t n) { return count(n) && read_exact(in_, buf, n); }
  // Counts `n` more bytes of the stream; false with `failed_` set when
  // that is past its bound or a stop was raised.
  bool count(std::size_t n) {
    if (n > limits_.stream_bytes - std::min(stream_bytes_, limits_.stream_bytes))
      failed_ = UpdateError{
          fmt::format("the release archive decompresses to more than {} bytes", limits_.stream_bytes), {}};
    else if (stopped(stop_))
      failed_ = UpdateError{std::string(kStoppedMessage), {}};
    if (failed_) return false;
    stream_bytes_ += n;
    return true;
  }
  UpdateError short_or_failed() const { return failed_ ? *failed_ : cut_short(); }

  // Past the end marker: what gzip still gives (a record's padding, often
  // zeros) is read to its end, within the stream's bound, so that gzip
  // ends of itself and its status tells only of its own data.
  UpdateResult<void> finish() {
    for (;;) {
      char buf[65536];
      const std::size_t n = read_some(buf, sizeof buf);
      if (failed_) return std::unexpected(*failed_);
      if (n == 0) break;
    }
    if (out_ >= 0) {
      const std::string end(2 * kBlock, '\0');
      if (!write_all(out_, end.data(), end.size())) return std::unexpected(unpacker_gone());
    }
    return {};
  }

  // Reads what the stream has, up to `n` bytes, counted as take() counts;
  // 0 at its end.
  std::size_t read_some(char* buf, std::size_t n) {
    for (;;) {
      const ssize_t r = ::read(in_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return 0;
      const auto got = static_cast<std::size_t>(r);
      return count(got) ? got : 0;
    }
  }

  static UpdateError unpacker_gone() { return UpdateError{"tar stopped before the release archive was unpacked", {}}; }

  int in_, out_, strip_;
  ArchiveLimits limits_;
  const StopSignal* stop_;
  std::uint64_t members_ = 0, unpacked_ = 0, header_bytes_ = 0, stream_bytes_ = 0;
  std::optional<UpdateError> failed_;
  std::set<Place> links_;   // the symbolic links made so far
  std::set<Place> passed_;  // folders the links' targets pass through
};

struct Pipe {
  base::UniqueFd read, write;
};

UpdateResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(UpdateError{"reading the release archive", base::io_error_from_errno("pipe", "archive", errno)});
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Decompresses the archive open on `fd` through gzip, and vets the tar
// stream it gives, passing it on to `out` (-1: nowhere). The archive is
// read here, once, and fed to gzip through a pipe, each piece going to
// `digest` first: what gzip unpacks is exactly what was hashed, whatever
// happens to the file meanwhile.
UpdateResult<void> vet_stream(int fd, int out, int strip, const ArchiveLimits& limits, const StopSignal* stop,
                              Sha256Stream* digest) {
  auto feed = make_pipe();
  if (!feed) return std::unexpected(feed.error());
  auto pipe = make_pipe();
  if (!pipe) return std::unexpected(pipe.error());
  auto gzip = TiedChild::start("gzip", {"-dc"}, {feed->read.get(), pipe->write.get(), -1});
  if (!gzip) return std::unexpected(gzip.error());
  feed->read.reset();
  pipe->write.reset();
  std::atomic<bool> abandon{false};
  std::optional<int> read_errno;
  // gzip reads as it decompresses and the check reads what it gives: each
  // side waits on the other, so the feed runs beside the check.
  std::thread feeder([&, in = std::move(feed->write)]() mutable {
    std::string buf(256 * 1024, '\0');
    while (!abandon.load(std::memory_order_relaxed)) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_errno = errno;
      if (n <= 0) break;
      if (digest) digest->update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      // gzip gone: its status tells why.
      if (!write_all(in.get(), buf.data(), static_cast<std::size_t>(n))) break;
    }
    in.reset();  // gzip sees the end
  });
  auto vetted = Vetting(pipe->read.get(), out, strip, limits, stop).run();
  pipe->read.reset();
  if (!vetted) {
    abandon = true;
    gzip->kill();  // a feed blocked on gzip ends with it
    feeder.join();
    return vetted;
  }
  const int status = gzip->wait();
  feeder.join();
  if (read_errno)
    return std::unexpected(
        UpdateError{"reading the release archive", base::io_error_from_errno("read", "archive", *read_errno)});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(UpdateError{"the release archive is not a gzip-compressed tar file", {}});
  return {};
}

UpdateResult<base::UniqueFd> open_archive(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0)
    return std::unexpected(UpdateError{"reading the release archive", base::io_error_from_errno("open", path, errno)});
  return fd;
}

// What tar left in `dest`, looked at on disk: folders, plain files without
// special bits and links that resolve inside, no more than the limit.
UpdateResult<void> check_unpacked(const fs::path& dest, const ArchiveLimits& limits) {
  std::error_code ec;
  const fs::path root = fs::canonical(dest, ec);
  if (ec) return std::unexpected(UpdateError{"reading " + dest.string(), base::io_error_from_errno("stat", dest, ec.value())});
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // As named in the folder, not where a link there leads.
    const std::string shown = p.lexically_relative(root).string();
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0)
      return std::unexpected(UpdateError{"reading " + p.string(), base::io_error_from_errno("lstat", p, errno)});
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      const fs::path resolved = fs::weakly_canonical(p, lec);
      if (lec || !base::path_is_within(resolved, root)) return std::unexpected(refuse(shown, "links outside the release"));
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::unexpected(refuse(shown, "is not a plain file"));
    if (st.st_mode & (S_ISUID | S_ISGID)) return std::unexpected(refuse(shown, "is setuid or setgid"));
    if (S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    if (total > limits.unpacked_bytes)
      return std::unexpected(
          UpdateError{fmt::format("the release archive unpacks to more than {} bytes", limits.unpacked_bytes), {}});
  }
  if (ec) return std::unexpected(UpdateError{"reading " + dest.string(), base::io_error_from_errno("readdir", dest, ec.value())});
  return {};
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

UpdateResult<void> check_archive(const fs::path& path, int strip, const ArchiveLimits& limits) {
  auto fd = open_archive(path);
  if (!fd) return std::unexpected(fd.error());
  return vet_stream(fd->get(), -1, strip, limits, nullptr, nullptr);
}

UpdateResult<void> extract_archive(int archive_fd, const fs::path& dest, int strip, const ArchiveLimits& limits,
                                   const StopSignal* stop, Sha256Stream* digest) {
  if (::mkdir(dest.c_str(), 0700) != 0)
    return std::unexpected(UpdateError{"creating " + dest.string(), base::io_error_from_errno("mkdir", dest, errno)});
  auto unpacked = [&]() -> UpdateResult<void> {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    // What tar says goes to a file of its own: a pipe could fill while tar
    // still waits for the stream.
    base::UniqueFd err(::memfd_create("tar-errors", MFD_CLOEXEC));
    if (err.get() < 0)
      return std::unexpected(UpdateError{"running tar", base::io_error_from_errno("memfd_create", "tar", errno)});
    auto tar = TiedChild::start("tar",
                                {"-x", "-f", "-", "-C", dest.string(), "--no-same-owner", "--no-same-permissions"},
                                {pipe->read.get(), -1, err.get()});
    if (!tar) return std::unexpected(tar.error());
    pipe->read.reset();
    auto vetted = vet_stream(archive_fd, pipe->write.get(), strip, limits, stop, digest);
    pipe->write.reset();
    if (!vetted) {
      tar->kill();
      return vetted;
    }
    const int status = tar->wait();
    std::string said(4096, '\0');
    const ssize_t n = ::pread(err.get(), said.data(), said.size(), 0);
    said.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::unexpected(UpdateError{fmt::format("tar failed ({}): {}", wait_status_text(status), base::trim_white_space(said)), {}});
    return check_unpacked(dest, limits);
  }();
  if (!unpacked) remove_quietly(dest);
  return unpacked;
}

UpdateResult<void> extract_archive(const fs::path& path, const fs::path& dest, int strip, const ArchiveLimits& limits) {
  auto fd = open_archive(path);
  if (!fd) return std::unexpected(fd.error());
  return extract_archive(fd->get(), dest, strip, limits);
}

}  // namespace tavik::update

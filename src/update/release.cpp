/*
 * Fetches release metadata and release files over libcurl, with request as the one path to the
 * network. It runs one curl transfer per hop and shares a Transfer with the callbacks, which
 * record the head and pass the body to the caller's sink. A sink, a raised StopSignal and the
 * deadline each end a transfer with a message, and the callers compare that text to tell the cases
 * apart, so the message strings are part of the control flow. Downloads are hashed while they are
 * written to a partial file, which is renamed only after its digest and size have been checked.
 */
#include "update/release.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "update/version.hpp"

namespace tavik::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tavik_update";
constexpr int kMaxChain = 10;  // URLs requested in one chain, the first included

// An error of this file's own making, with no underlying I/O error attached.
UpdateError failure(std::string message) { return UpdateError{std::move(message), {}}; }
UpdateError within(std::string_view context, const UpdateError& cause) {
  return UpdateError{std::string(context) + ": " + cause.display(), {}};
}

// What a request's failure begins with when the head had come and its body
// could not be read to its end.
constexpr std::string_view kBodyFailed = "body: ";

// A request's failure within `context`, or within `body_context` when the
// body was being read.
UpdateError within_request(const std::string& context, std::string_view body_context, const UpdateError& cause) {
  // With the body context "reading download stream", a message "body: connection reset" becomes
  // "reading download stream: connection reset".
  if (cause.message.starts_with(kBodyFailed))
    return UpdateError{std::string(body_context) + ": " + cause.message.substr(kBodyFailed.size()), {}};
  return within(context, cause);
}

void init_curl() {
  // curl_global_init has to run before any handle is made, and call_once keeps threads that start
  // requests together from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string user_agent() { return "tavik/" + std::string(base::kVersion); }

// One response of a chain: its head and what the body sink made of it.
struct Hop {
  // Zero until StatusProbe has read a status line.
  long status = 0;
  std::string reason;
  // None when the server declares no usable length; once the transfer has ended, curl's own figure
  // replaces it if curl has one.
  std::optional<std::uint64_t> length;
  std::optional<std::string> location;
};

enum class Method { Get, Head };

// Where the body of the final (non-redirect) response goes; returning an
// error stops the transfer with it.
using BodySink = std::function<std::optional<UpdateError>(const Hop&, std::string_view)>;

// The state of a single hop, shared between request and the curl callbacks through their user
// pointer. It lives on request's stack, so it must outlast curl_easy_perform.
struct Transfer {
  Hop hop;
  const BodySink* sink = nullptr;
  const StopSignal* stop = nullptr;
  std::optional<UpdateError> stopped;  // why the sink stopped the body
  // Tells a failure while the body was being read from one before any head was complete.
  bool head_done = false;
};

// Curl calls this once for each header line, line ending included. Returning anything but the
// line's full size would make curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // One transfer can bring several heads, such as a 100 Continue before the real one. Starting
    // afresh keeps the fields of an earlier head out of the final one.
    t->hop = Hop{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      // "HTTP/1.1 404 Not Found" gives "Not Found"; a status line without a phrase, as HTTP/2 has,
      // gives an empty reason.
      std::string_view reason = sp2 == std::string_view::npos ? std::string_view{} : rest.substr(sp2 + 1);
      t->hop.reason = std::string(base::trim_white_space(reason));
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name;
    // Header names are matched without regard to case. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    for (char c : line.substr(0, colon)) name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string_view value = base::trim_white_space(line.substr(colon + 1));
    if (name == "location") t->hop.location = std::string(value);
    if (name == "content-length") {
      std::uint64_t declared = 0;
      bool digits = !value.empty();
      for (char c : value) {
        // The test comes before the multiplication, so declared * 10 + 9 still fits in 64 bits. A
        // value that is too large or holds anything but digits leaves the length unknown instead
        // of wrong.
        if (c < '0' || c > '9' || declared > (UINT64_MAX - 9) / 10) {
          digits = false;
          break;
        }
        declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (digits) t->hop.length = declared;
    }
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Claiming the bytes as consumed lets the transfer end normally, so that request can go on to
  // the next hop.
  if (t->hop.status >= 300 && t->hop.status < 400) return n;  // a redirect's body
  if (t->sink) {
    if (auto err = (*t->sink)(t->hop, std::string_view(data, n))) {
      // The sink's reason is kept here because curl itself will report only a general write error.
      t->stopped = std::move(err);
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return n;
}

// Called by curl while a transfer runs, also while no byte arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!stopped(t->stop)) return 0;
  // A reason the sink gave earlier is not overwritten.
  if (!t->stopped) t->stopped = failure(std::string(kStoppedMessage));
  // Any value but zero makes curl abort the transfer.
  return 1;
}

// Resolves a Location header against the URL that sent it: from /beta/manifest.json,
// "files/m.json" leads to /beta/files/m.json. When curl cannot parse the result, the header's text
// is returned as it came and meets request's URL checks.
std::string resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  std::string out = location;
  // The flag lets schemes that curl does not support through the parser, which leaves the decision
  // about them to the checks in request.
  if (curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
      out = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Requests `url`, following redirects by hand under the update rule, and
// hands the final response's body to `sink`. Returns the final head.
UpdateResult<Hop> request(const std::string& url, Method method, const BodySink* sink,
                          std::optional<std::chrono::milliseconds> deadline, bool no_cache,
                          const StopSignal* stop = nullptr) {
  init_curl();
  std::vector<std::string> chain;
  std::string next = url;
  // Taken once, before the first hop, so the deadline covers the whole chain and not each request.
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // With ten URLs already requested, an eleventh is refused: that allows nine redirects.
    if (static_cast<int>(chain.size()) >= kMaxChain) return std::unexpected(failure("too many update redirects"));
    bool any_https = false;
    // One https URL anywhere in the chain rules out plain http for the rest of it, even where the
    // http URL would be allowed by itself.
    for (const auto& u : chain) any_https = any_https || u.starts_with("https:");
    if (any_https && !next.starts_with("https:"))
      return std::unexpected(failure("update redirect would downgrade HTTPS"));
    if (!allowed_update_url(next)) return std::unexpected(failure("update URLs must use HTTPS: " + next));
    chain.push_back(next);
    if (stopped(stop)) return std::unexpected(failure(std::string(kStoppedMessage)));

    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(failure("building http client"));
    // Made anew for each hop, so a redirect's head leaves nothing behind for the next response.
    Transfer t;
    t.sink = sink;
    t.stop = stop;
    curl_slist* headers = nullptr;
    if (no_cache) headers = curl_slist_append(headers, "cache-control: no-cache");
    curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Curl must not follow redirects itself, or the next URL would skip the checks at the top of
    // the loop.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Curl copies string options, so this temporary may end with the statement.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    // The longest pause between two reads.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    if (deadline) {
      // With a deadline of 60 s and 12 s spent on earlier hops, this one gets 48,000 ms.
      auto left = *deadline - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no time limit at all.
      if (left.count() <= 0) {
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        return std::unexpected(failure("deadline"));
      }
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == Method::Head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    if (stop) {
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
      // Curl calls the progress function only when NOPROGRESS is off.
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    // The status code has to be known inside the body callback.
    struct StatusProbe {
      static std::size_t header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        // This has to run first: on_header replaces the Hop at a status line and would wipe a
        // status stored before it.
        std::size_t n = on_header(data, size, count, user);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
          auto sp = line.find(' ');
          if (sp != std::string_view::npos) t->hop.status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        }
        // The blank line ends a head. Interim 1xx heads and redirects also get here, but are not
        // shown to the sink.
        if (line == "\r\n" || line == "\n") {
          t->head_done = true;
          // The final head is shown to the sink before any body: a declared
          // length it refuses is never read.
          const bool final_head = t->hop.status >= 200 && !(t->hop.status >= 300 && t->hop.status < 400);
          if (final_head && t->sink) {
            // The sink is called with an empty chunk here, so it must cope with one and may do its
            // setup on it.
            if (auto err = (*t->sink)(t->hop, {})) {
              t->stopped = std::move(err);
              // A count other than the line's size ends the transfer before any of the body is
              // delivered.
              return 0;
            }
          }
        }
        return n;
      }
    };
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, StatusProbe::header);
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(curl);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    // Curl reports -1 for an unknown length, in which case the value on_header parsed stays.
    if (length >= 0) t.hop.length = static_cast<std::uint64_t>(length);
    // Comes before the look at rc, since a stop by the sink or the signal also shows up as a curl
    // error, with a less telling text.
    if (t.stopped) return std::unexpected(*t.stopped);
    // curl's own clock may end the transfer a little before ours says the
    // deadline passed; a stall (30 s without a byte) ends it long before.
    constexpr std::chrono::milliseconds kClockSlack{100};
    // A stall gives the same curl code as the deadline, so the clock decides. With a deadline of
    // 60 s, a time-out at 59.95 s counts as the deadline, while a stall ending at 31 s keeps
    // curl's own message.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline &&
        std::chrono::steady_clock::now() - started >= *deadline - kClockSlack)
      return std::unexpected(failure("deadline"));
    if (rc != CURLE_OK) {
      std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
      // The prefix is what within_request looks for when it picks the context.
      if (t.head_done) why = std::string(kBodyFailed) + why;
      return std::unexpected(failure(why));
    }
    // A 3xx without a Location header is not followed; it is returned as the final head.
    if (t.hop.status >= 300 && t.hop.status < 400 && t.hop.location) {
      next = resolve_location(next, *t.hop.location);
      continue;
    }
    return t.hop;
  }
}

// Refuses a body past `limit`, whether its length was declared or not.
std::optional<UpdateError> over_limit(const Hop& hop, std::uint64_t held, std::size_t chunk, std::uint64_t limit,
                                      const std::string& message) {
  // Called with an empty chunk at the head, this refuses a declared length before any body is
  // read.
  if (hop.length && *hop.length > limit) return failure(message);
  // Reaching the limit exactly is allowed: with 1,048,000 of 1,048,576 bytes held, a chunk of 576
  // passes and one of 577 does not.
  if (held + chunk > limit) return failure(message);
  return std::nullopt;
}

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
// Ends the digest: the context takes no more bytes afterwards, so this is called once, after the
// last update.
std::string Sha256Stream::finish_hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
  return base::hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

bool digest_matches(std::string_view expected, std::string_view actual_hex) {
  // Only the expected digest is trimmed; the actual one has to come bare, as finish_hex gives it.
  expected = base::trim_white_space(expected);
  // Equal sizes also keep the index below within both strings.
  if (expected.size() != actual_hex.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(expected[i])) != std::tolower(static_cast<unsigned char>(actual_hex[i])))
      return false;
  return true;
}

// "tavik-1.4.0-linux-x64.tar.gz" becomes "tavik-1.4.0-linux-x64.tar.partial". Names in one folder
// that differ only in their last extension share a partial path, so they must not be downloaded at
// the same time.
fs::path partial_path(const fs::path& dest) {
  fs::path p = dest;
  p.replace_extension("partial");
  return p;
}

// An HTTP error status is a successful result here, with the status set and the body empty; only a
// request that could not be completed is an error.
UpdateResult<Metadata> fetch_metadata(const std::string& url, std::chrono::milliseconds deadline,
                                      const StopSignal* stop) {
  Metadata out;
  const std::string too_big = fmt::format("release metadata exceeds {} bytes", kMetadataLimit);
  constexpr std::string_view kNotRead = "the body of an error status is not read";
  BodySink sink = [&](const Hop& hop, std::string_view chunk) -> std::optional<UpdateError> {
    // The status and reason are saved before the stop, because request then returns only the error
    // and not the head.
    if (hop.status < 200 || hop.status > 299) {
      out.status = hop.status;
      out.reason = hop.reason;
      return UpdateError{std::string(kNotRead), {}};
    }
    if (auto err = over_limit(hop, out.body.size(), chunk.size(), kMetadataLimit, too_big)) return err;
    out.body.append(chunk);
    return std::nullopt;
  };
  auto hop = request(url, Method::Get, &sink, deadline, true, stop);
  if (!hop) {
    // Turns the sink's own stop back into a result.
    if (hop.error().message == kNotRead) return Metadata{out.status, out.reason, {}};
    if (hop.error().message == kStoppedMessage) return std::unexpected(hop.error());
    if (hop.error().message == "deadline")
      return std::unexpected(failure(fmt::format("fetching {} exceeded the metadata deadline", url)));
    if (hop.error().message == too_big) return std::unexpected(hop.error());
    return std::unexpected(within_request("fetching " + url, "reading release metadata", hop.error()));
  }
  out.status = hop->status;
  out.reason = hop->reason;
  if (out.status < 200 || out.status > 299) out.body.clear();
  return out;
}

UpdateResult<LatestRelease> fetch_latest_from(std::string_view edge, channel::Channel ch,
                                              std::chrono::milliseconds deadline, const StopSignal* stop) {
  auto feed = release_base(edge);
  if (!feed) return std::unexpected(feed.error());
  const std::string folder = channel::base(ch, *feed);
  auto manifest = fetch_metadata(folder + "/manifest.json", deadline, stop);
  // Has to come before the fallback, or a stopped caller would start a second request.
  if (!manifest && manifest.error().message == kStoppedMessage) return std::unexpected(manifest.error());
  if (!manifest) {
    TAVIK_LOG_DEBUG(kTarget, "manifest.json fetch failed; trying latest.txt", {"error", manifest.error().display()});
  } else if (manifest->status >= 200 && manifest->status <= 299) {
    // A manifest that arrived but does not parse is an error; latest.txt is tried only when the
    // manifest could not be fetched or had a status outside 2xx.
    auto parsed = parse_manifest(manifest->body);
    if (!parsed) {
      if (parsed.error().message == "manifest.json has an empty version") return std::unexpected(parsed.error());
      return std::unexpected(within("parsing manifest.json", parsed.error()));
    }
    return LatestRelease{std::move(*parsed), ch};
  } else {
    TAVIK_LOG_DEBUG(kTarget, "manifest.json unavailable; trying latest.txt", {"status", manifest->status});
  }
  // The deadline starts again here, so both fetches together can take up to twice as long.
  auto latest = fetch_metadata(folder + "/latest.txt", deadline, stop);
  if (!latest && latest.error().message == kStoppedMessage) return std::unexpected(latest.error());
  if (!latest) return std::unexpected(within("fetching latest.txt", latest.error()));
  if (latest->status < 200 || latest->status > 299)
    return std::unexpected(failure(fmt::format("fetching latest.txt: HTTP {} {}", latest->status, latest->reason)));
  if (!base::is_valid_utf8(latest->body))
    return std::unexpected(failure("reading latest.txt as UTF-8: invalid UTF-8"));
  // A view into latest->body, copied into the release before that body goes away.
  std::string_view version = base::trim_white_space(latest->body);
  if (version.empty()) return std::unexpected(failure("latest.txt is empty"));
  // The table of files stays empty, so download_release_file_from refuses every file of such a
  // release.
  LatestRelease release;
  release.manifest.version = std::string(version);
  release.channel = ch;
  return release;
}

std::optional<std::uint64_t> remote_size(std::string_view edge, const LatestRelease& release, std::string_view file,
                                         const StopSignal* stop) {
  auto feed = release_base(edge);
  if (!feed) return std::nullopt;
  // A HEAD request without a sink or a deadline; the connect and stall time-outs still apply.
  // Every failure, a stop included, comes out as an unknown size.
  auto hop = request(channel::base(release.channel, *feed) + "/" + std::string(file), Method::Head, nullptr,
                     std::nullopt, false, stop);
  if (!hop || hop->status < 200 || hop->status > 299) return std::nullopt;
  return hop->length;
}

UpdateResult<void> download_release_file_from(std::string_view edge, const LatestRelease& release,
                                              std::string_view file, const fs::path& dest,
                                              std::chrono::milliseconds deadline, const StopSignal* stop) {
  auto feed = release_base(edge);
  if (!feed) return std::unexpected(feed.error());
  const std::string url = channel::base(release.channel, *feed) + "/" + std::string(file);
  auto meta = release.manifest.files.find(std::string(file));
  // Nothing unverified is ever staged: a release known only from latest.txt,
  // or a file the manifest gives no digest for, is not downloaded at all.
  if (meta == release.manifest.files.end() || !meta->second.sha256)
    return std::unexpected(failure(fmt::format(
        "the release metadata gives no checksum for {}, so it wasn't downloaded", file)));
  const std::string& expected = *meta->second.sha256;
  // A size in the metadata replaces the general limit, even when it is larger.
  const std::uint64_t limit = meta->second.size.value_or(kDownloadLimit);
  const fs::path partial = partial_path(dest);

  base::UniqueFd fd;
  Sha256Stream digest;
  std::uint64_t written = 0;
  std::optional<UpdateError> open_failure;
  const std::string too_big = fmt::format("{} is larger than the release metadata allows ({} bytes)", file, limit);
  BodySink sink = [&](const Hop& hop, std::string_view chunk) -> std::optional<UpdateError> {
    if (hop.status >= 400) return std::nullopt;  // reported once the head is known
    if (auto err = over_limit(hop, written, chunk.size(), limit, too_big)) return err;
    // Opened at the first call for a final head below 400, so a request that fails earlier creates
    // no file.
    if (fd.get() < 0) {
      fd = base::UniqueFd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (fd.get() < 0)
        return UpdateError{"creating " + partial.string(), base::io_error_from_errno("create", partial, errno)};
    }
    digest.update(chunk);
    // write may take only part of the chunk, and a signal may interrupt it before it takes
    // anything; the loop goes on from the first byte not yet written.
    for (std::size_t off = 0; off < chunk.size();) {
      ssize_t n = ::write(fd.get(), chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return UpdateError{"writing download", base::io_error_from_errno("write", partial, errno)};
      off += static_cast<std::size_t>(n);
    }
    written += chunk.size();
    return std::nullopt;
  };
  auto hop = request(url, Method::Get, &sink, deadline, false, stop);
  auto drop_partial = [&] {
    fd.reset();
    ::unlink(partial.c_str());
  };
  if (!hop) {
    drop_partial();
    // These messages are compared before any context is added, since within_request would change
    // the text.
    if (hop.error().message == "deadline")
      return std::unexpected(failure(fmt::format("downloading {} took longer than {} s", url,
                                                 std::chrono::duration_cast<std::chrono::seconds>(deadline).count())));
    if (hop.error().message == too_big || hop.error().message == kStoppedMessage)
      return std::unexpected(hop.error());
    return std::unexpected(within_request("downloading " + url, "reading download stream", hop.error()));
  }
  if (hop->status >= 400) {
    drop_partial();
    return std::unexpected(failure(fmt::format("downloading {}: HTTP {} {}", url, hop->status, hop->reason)));
  }
  // The sink has opened the file by now if it was shown a final head. This covers a response it
  // never saw, such as a 3xx without Location; the empty file still has to pass the checks below.
  if (fd.get() < 0) {  // an empty body
    fd = base::UniqueFd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
      return std::unexpected(UpdateError{"creating " + partial.string(), base::io_error_from_errno("create", partial, errno)});
  }
  // The bytes are flushed before the rename, so that the final name does not reach the disk ahead
  // of its content.
  if (::fsync(fd.get()) != 0) {
    // Built before drop_partial, whose calls may change errno.
    auto err = base::io_error_from_errno("flush", partial, errno);
    drop_partial();
    return std::unexpected(UpdateError{"flushing download", err});
  }
  fd.reset();
  const std::string actual = digest.finish_hex();
  // The limit has already stopped a body that is too long, so the size test catches one that is
  // too short.
  if (!digest_matches(expected, actual) || (meta->second.size && *meta->second.size != written)) {
    ::unlink(partial.c_str());
    // The size is reported first because a short body fails the digest as well, and the byte
    // counts say more about the cause.
    if (meta->second.size && *meta->second.size != written)
      return std::unexpected(failure(fmt::format("{} is {} bytes, the release metadata says {}", file, written,
                                                 *meta->second.size)));
    return std::unexpected(failure(fmt::format("checksum mismatch for {}: expected {}, got {}", file, expected, actual)));
  }
  std::error_code ec;
  // The partial file lies in the same folder as dest, so the rename stays within one file system
  // and replaces an existing dest in one step.
  fs::rename(partial, dest, ec);
  if (ec) {
    ::unlink(partial.c_str());
    return std::unexpected(UpdateError{"moving " + dest.string() + " into place",
                                       base::io_error_from_errno("rename", dest, ec.value())});
  }
  return {};
}

}  // namespace tavik::update

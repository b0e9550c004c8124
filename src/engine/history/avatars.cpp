// Remotes on GitHub and the avatar pictures of commit authors: one commits
// page asked of GitHub's REST interface per engine run, pictures kept on
// disk.

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "engine/history/git_history.hpp"
#include "engine/repos/git_runner.hpp"
#include "engine/repos/repos.hpp"
#include "json/json.hpp"

namespace tavik::engine {

namespace fs = std::filesystem;

namespace {

// GitHub's REST interface refuses requests that carry no User-Agent header, so http_get sends this
// one with each request.
constexpr std::string_view kUserAgent = "Milvane-Git-History";
// Covers a whole transfer, from connecting to the last byte, not just the wait for an answer.
constexpr long kRequestLimitMs = 6000;
constexpr std::size_t kPictureLimit = std::size_t{2} << 20;
constexpr std::size_t kCommitsReplyLimit = std::size_t{16} << 20;
constexpr std::size_t kParallelDownloads = 8;

struct GitHubAvatarUser {
  std::string avatar_url;
  static constexpr auto json =
      json::record<GitHubAvatarUser>("GitHubAvatarUser", json::field<&GitHubAvatarUser::avatar_url>("avatar_url"));
};
struct GitHubCommitAuthor {
  std::string email;
  static constexpr auto json =
      json::record<GitHubCommitAuthor>("GitHubCommitAuthor", json::field<&GitHubCommitAuthor::email>("email"));
};
struct GitHubCommitMetadata {
  GitHubCommitAuthor author;
  static constexpr auto json = json::record<GitHubCommitMetadata>(
      "GitHubCommitMetadata", json::field<&GitHubCommitMetadata::author>("author"));
};
// Two different authors meet here: the outer one is the GitHub account, null when GitHub links the
// commit to none, and the one inside `commit` is what git recorded. The picture comes from the
// first, the e-mail from the second.
struct GitHubCommitAvatar {
  std::string sha;
  std::optional<GitHubAvatarUser> author;
  GitHubCommitMetadata commit;
  static constexpr auto json = json::record<GitHubCommitAvatar>(
      "GitHubCommitAvatar", json::field<&GitHubCommitAvatar::sha>("sha"),
      json::field<&GitHubCommitAvatar::author>("author", json::optional, json::null_when_absent),
      json::field<&GitHubCommitAvatar::commit>("commit"));
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host of an http(s) URL, lower-cased; empty when it has none.
std::string url_host(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address keeps its brackets, as its colons would otherwise be taken for the port's.
  // Without a closing bracket, npos + 1 wraps to 0 and the host comes out empty.
  if (rest.starts_with('[')) return lower_ascii(rest.substr(0, rest.find(']') + 1));
  return lower_ascii(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(std::string_view host) {
  // Expects a host as url_host gives it: lower-cased, without a port, an IPv6 address still in
  // brackets.
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Where a request may go: https anywhere, plain http only to this machine.
bool allowed_url(std::string_view url) {
  if (url.starts_with("https://")) return true;
  return url.starts_with("http://") && is_loopback_host(url_host(url));
}

// curl's write callback; `out` points to the string to fill and the most bytes it may hold.
// Returning less than was handed over makes curl_easy_perform fail, so a body over the limit ends
// as no reply at all, never as a shortened one.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<std::pair<std::string*, std::size_t>*>(out);
  if (sink->first->size() + size * count > sink->second) return 0;  // ends the transfer
  sink->first->append(data, size * count);
  return size * count;
}

struct Reply {
  long status = 0;
  std::string body;
};

// GET `url`; none on any failure. Redirects are not followed, so a bearer
// token never travels on to another host.
std::optional<Reply> http_get(const std::string& url, const std::optional<std::string>& bearer, std::size_t limit) {
  static std::once_flag global;
  // Downloads run on several threads, so the global set-up is done once, before the first handle
  // is made.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::nullopt;
  curl_slist* raw = curl_slist_append(nullptr, "Accept: application/vnd.github+json");
  std::string auth;
  if (bearer) {
    auth = "Authorization: Bearer " + *bearer;
    raw = curl_slist_append(raw, auth.c_str());
  }
  // curl keeps only the pointer to this list, so the list must live until the transfer is over.
  // The strings in it are copies, made by curl_slist_append.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw, &curl_slist_free_all);
  Reply reply;
  std::pair<std::string*, std::size_t> sink{&reply.body, limit};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not do with several threads in
  // transfers at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
  // The temporary string gives the view a terminating null, and may go at once because curl copies
  // string options.
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // An HTTP error still counts as a finished transfer: a 404 or an unfollowed 302 comes back as a
  // Reply, and callers must check the status themselves.
  if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::optional<std::string> github_token() {
  // GITHUB_TOKEN wins over GH_TOKEN; a variable that is set but empty counts as unset, so the next
  // one is tried.
  for (const char* name : {"GITHUB_TOKEN", "GH_TOKEN"})
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
  return std::nullopt;
}

std::string uuid_v4() {
  std::random_device rd;
  std::uint8_t b[16];
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  // The fixed bits of a random UUID: the high half of byte 6 is the version, 4, and the top two
  // bits of byte 8 are the variant, 10. A random 0xff becomes 0x4f in the first and 0xbf in the
  // second.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string h = repos::hex(std::string_view(reinterpret_cast<const char*>(b), 16));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// The picture at `url` in `folder`: reused when a non-empty file is there,
// else downloaded (at most 2 MiB, not empty) into a temporary file renamed
// into place. None on any failure.
std::optional<fs::path> fetch_picture(const fs::path& folder, const std::string& url) {
  const auto digest = base::sha256(url);
  const std::string digest_text(reinterpret_cast<const char*>(digest.data()), digest.size());
  // The name depends on the URL alone, so the same picture is found again in later runs: 16 bytes
  // of the digest make 32 hex digits.
  const fs::path file = folder / (repos::hex(digest_text.substr(0, 16)) + ".img");
  std::error_code ec;
  // file_size returns the largest value on failure, which would pass as non-empty, hence the check
  // of `ec` after it.
  if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec) return file;
  // Pictures come only over https (or from this machine), never with the token.
  if (!allowed_url(url)) return std::nullopt;
  auto reply = http_get(url, std::nullopt, kPictureLimit + 1);
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  if (reply->body.empty() || reply->body.size() > kPictureLimit) return std::nullopt;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  // The random part keeps two writers of the same picture from sharing a temporary file; whichever
  // renames last leaves its whole file in place.
  const fs::path temp = folder / ("." + repos::hex(digest_text.substr(0, 8)) + "." + uuid_v4() + ".tmp");
  if (!base::write_file_atomic(temp, reply->body, base::kPrivateFileMode)) return std::nullopt;
  fs::rename(temp, file, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::nullopt;
  }
  return file;
}

}  // namespace

// Fills the cache from GitHub when this page has not been asked for yet, then answers from the
// cache alone. An author without a known picture is left out, and any failure just means fewer
// entries. Blocks the caller during the requests.
std::map<std::string, fs::path> GitHistory::resolve_git_avatars(std::string_view folder,
                                                           const std::vector<proto::GitAvatarAuthor>& authors,
                                                           std::uint64_t cursor, std::uint64_t limit) {
  std::map<std::string, fs::path> answer;
  auto origin = repos::run_git(fs::path(std::string(folder)), {"remote", "get-url", "origin"});
  if (!origin) return answer;
  const auto github = repos::parse_github_remote(*origin);
  if (!github) return answer;
  // GitHub ignores case in owner and repository names, so differently written remotes share one
  // set of cache entries.
  const std::string repo_key = lower_ascii(github->first) + "/" + lower_ascii(github->second);
  const std::uint64_t per_page = std::clamp<std::uint64_t>(limit, 1, 100);
  // Pages count from 1: cursor 120 with limit 50 gives page 3, which holds commits 100 to 149.
  const std::uint64_t page = cursor / per_page + 1;
  const std::string page_key = repo_key + "|" + std::to_string(page) + "|" + std::to_string(per_page);

  bool ask = false;
  {
    std::lock_guard lock(pages_mutex_);
    // The page is marked before it is asked for, so a call arriving meanwhile sends no second
    // request and answers from what the cache holds by then.
    ask = requested_pages_.insert(page_key).second;
  }
  if (ask) {
    auto forget_page = [&] {
      std::lock_guard lock(pages_mutex_);
      requested_pages_.erase(page_key);
    };
    const std::string url = github_api_base_ + "/repos/" + github->first + "/" + github->second +
                            "/commits?per_page=" + std::to_string(per_page) + "&page=" + std::to_string(page);
    // The token goes only where it is safe: GitHub's interface over https
    // (or a stand-in on this machine).
    std::optional<std::string> token = allowed_url(url) ? github_token() : std::nullopt;
    std::optional<Reply> reply;
    if (allowed_url(url)) reply = http_get(url, token, kCommitsReplyLimit);
    std::optional<std::vector<GitHubCommitAvatar>> commits;
    if (reply && reply->status >= 200 && reply->status <= 299) {
      if (auto read = json::read_text<std::vector<GitHubCommitAvatar>>(reply->body)) commits = std::move(*read);
    }
    if (!commits) {
      // Without a readable list the mark is taken back, so that a later call tries again. A
      // picture that fails to download does not take it back.
      forget_page();
    } else {
      // Sized picture URL -> the (hash, e-mail) pairs that use it.
      std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> groups;
      for (const auto& c : *commits) {
        // Pictures come over https (or from this machine, for a stand-in).
        if (!c.author || !allowed_url(c.author->avatar_url)) continue;
        const std::string& avatar = c.author->avatar_url;
        const std::string sized = avatar + (avatar.find('?') != std::string::npos ? "&s=40" : "?s=40");
        // Grouping by URL downloads a picture once however many commits use it, and no two workers
        // fetch the same one. A page has at most 100 commits, so a linear search will do.
        auto it = std::ranges::find_if(groups, [&](const auto& g) { return g.first == sized; });
        if (it == groups.end()) it = groups.insert(groups.end(), {sized, {}});
        it->second.emplace_back(lower_ascii(c.sha), lower_ascii(base::trim_white_space(c.commit.author.email)));
      }
      const fs::path folder_of_pictures = data_dir_ / "cache" / "git-avatars";
      // Sized before the workers start and never resized: each index is handed out once by `next`,
      // so every slot has a single writer and needs no lock.
      std::vector<std::optional<fs::path>> pictures(groups.size());
      std::atomic<std::size_t> next{0};
      auto work = [&] {
        for (std::size_t i = next++; i < groups.size(); i = next++) pictures[i] = fetch_picture(folder_of_pictures, groups[i].first);
      };
      std::vector<std::thread> workers;
      // Starts at 1 because the calling thread works too: three groups start two workers, and
      // twenty start seven.
      for (std::size_t i = 1; i < std::min(kParallelDownloads, groups.size()); ++i) {
        try {
          workers.emplace_back(work);
        } catch (const std::system_error&) {
          // With fewer threads, or none, the work still gets done, as the call to work() below
          // takes whatever indexes are left.
          break;
        }
      }
      work();
      // The workers use `pictures`, `groups` and `next` by reference, so they must end before the
      // results are read and these locals go.
      for (auto& t : workers) t.join();
      // Taken only after the downloads, so other calls can read the cache meanwhile, and released
      // at the end of this branch, before the same mutex is locked again below.
      std::lock_guard lock(avatars_mutex_);
      for (std::size_t i = 0; i < groups.size(); ++i) {
        if (!pictures[i]) continue;
        for (const auto& [sha, email] : groups[i].second) {
          avatar_cache_[repo_key + "|sha|" + sha] = *pictures[i];
          // An empty e-mail gets no entry, or all authors without one would share a picture.
          if (!email.empty()) avatar_cache_[repo_key + "|email|" + email] = *pictures[i];
        }
      }
    }
  }
  std::lock_guard lock(avatars_mutex_);
  for (const auto& author : authors) {
    const std::string email = lower_ascii(base::trim_white_space(author.email));
    auto it = avatar_cache_.find(repo_key + "|sha|" + lower_ascii(author.sha));
    // The e-mail finds a picture for commits outside the pages asked for, when the same author has
    // a commit on one of them.
    if (it == avatar_cache_.end()) it = avatar_cache_.find(repo_key + "|email|" + email);
    // The answer's key is the trimmed, lower-cased e-mail, not the text the caller passed in;
    // authors with the same e-mail share one entry, where the last one found stays.
    if (it != avatar_cache_.end()) answer[email] = it->second;
  }
  return answer;
}

}  // namespace tavik::engine

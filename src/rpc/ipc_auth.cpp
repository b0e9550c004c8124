#include "rpc/ipc_auth.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"

namespace tavik::rpc {
namespace {

constexpr std::string_view kTarget = "tavik_rpc::ipc_auth";

// The white space a header value may carry around the token.
std::string_view trim_header_space(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A token file's candidate; unreadable files are logged (never their content)
// and left out.
std::optional<std::string> candidate_from(const std::filesystem::path& path) {
  auto token = read_token(path);
  if (!token) {
    TAVIK_LOG_WARN(kTarget, "rpc: cannot read the IPC token", {"path", path}, {"error", token.error()});
    return std::nullopt;
  }
  return *token;
}

// Writes `content` into the token file that stands at `path`, keeping the
// file itself: false, having changed nothing, when there is no such file or
// it is no plain file of ours with one name (which is then replaced whole).
// A sandbox that hid the file from an agent's commands hid that file, so a
// file put in its place would be readable again by commands that outlive
// this engine; a file rewritten where it stands stays hidden.
base::IoResult<bool> rewrite_in_place(const std::filesystem::path& path, std::string_view content) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR) return false;
    return std::unexpected(base::io_error_from_errno("open", path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::io_error_from_errno("inspect", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return false;
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(base::io_error_from_errno("chmod", path, errno));
  // The new content goes over the old from the start and the file is cut
  // to its length only then: every token has one length, so a client that
  // reads while an engine starts finds the old token or the new one, never
  // an empty file.
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd.get(), content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::io_error_from_errno("write", path, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0)
    return std::unexpected(base::io_error_from_errno("truncate", path, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(base::io_error_from_errno("sync", path, errno));
  return true;
}

void add_candidate(std::vector<std::string>& list, std::string_view token) {
  token = base::trim_white_space(token);
  if (token.empty()) return;
  for (const auto& t : list)
    if (t == token) return;
  list.emplace_back(token);
}

}  // namespace

base::IoResult<std::string> generate_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      return std::unexpected(
          base::IoError{"read randomness",
                        {},
                        code,
                        std::string("no OS randomness for the IPC token: ") + std::strerror(code)});
    }
    got += static_cast<std::size_t>(n);
  }
  std::string token = base::hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  OPENSSL_cleanse(bytes, sizeof bytes);
  return token;
}

base::IoResult<void> write_token(const std::filesystem::path& path, std::string_view token) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  TAVIK_TRY(base::create_private_dirs(dir));
  std::string content(token);
  content.push_back('\n');
  // A new file is created owner-only from the start (exactly 0600 whatever
  // the creation mask), so the secret is never readable by others, not even
  // for a moment.
  auto rewritten = rewrite_in_place(path, content);
  base::IoResult<void> written;
  if (!rewritten)
    written = std::unexpected(rewritten.error());
  else if (!*rewritten)
    written = base::write_file_atomic(path, content, 0600);
  OPENSSL_cleanse(content.data(), content.size());
  return written;
}

base::IoResult<std::string> issue_token(const std::filesystem::path& data_dir) {
  std::string token = TAVIK_TRY(generate_token());
  TAVIK_TRY(write_token(data_dir / kClientTokenFile, token));
  return token;
}

base::IoResult<IpcTokens> issue_tokens(const std::filesystem::path& data_dir) {
  std::string agent = TAVIK_TRY(generate_token());
  TAVIK_TRY(write_token(data_dir / kAgentTokenFile, agent));
  std::string client = TAVIK_TRY(issue_token(data_dir));
  return IpcTokens{std::move(client), std::move(agent)};
}

base::IoResult<std::optional<std::string>> read_token(const std::filesystem::path& path) {
  auto content = base::read_regular_file(path, kTokenFileLimit, base::LastLink::follow);
  if (!content) {
    if (content.error().code == ENOENT) return std::optional<std::string>();
    return std::unexpected(content.error());
  }
  if (!base::is_valid_utf8(*content))
    return std::unexpected(base::IoError{"read", path, 0, "stream did not contain valid UTF-8"});
  std::string_view t = base::trim_white_space(*content);
  if (t.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(t));
}

std::vector<std::string> client_tokens(const std::optional<std::filesystem::path>& data_dir) {
  std::vector<std::string> list;
  if (auto file = env("TAVIK_IPC_TOKEN_FILE"); file && !file->empty()) {
    if (auto t = candidate_from(*file)) add_candidate(list, *t);
    return list;
  }
  if (auto v = env("TAVIK_IPC_TOKEN"); v && base::is_valid_utf8(*v)) add_candidate(list, *v);
  if (data_dir)
    if (auto t = candidate_from(*data_dir / kClientTokenFile)) add_candidate(list, *t);
  return list;
}

std::vector<std::string> agent_client_tokens(const std::optional<std::filesystem::path>& data_dir) {
  std::optional<std::filesystem::path> path;
  if (auto file = env("TAVIK_IPC_TOKEN_FILE"); file && !file->empty())
    path = *file;
  else if (data_dir)
    path = *data_dir / kAgentTokenFile;
  std::vector<std::string> list;
  if (!path) return list;
  if (auto t = candidate_from(*path)) add_candidate(list, *t);
  return list;
}

std::string agent_grant(std::string_view agent_secret, std::string_view chat) {
  // The chat id is the whole message; the key is the secret only the engine
  // and the processes it trusts with it hold.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string message = "tavik-agent-chat:";
  message.append(chat);
  HMAC(EVP_sha256(), agent_secret.data(), static_cast<int>(agent_secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  return base::hex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool bearer_matches(std::string_view expected, std::optional<std::string_view> header) {
  if (!header || header->size() < 7) return false;
  std::string_view scheme = header->substr(0, 7);
  static constexpr std::string_view kBearer = "bearer ";
  for (std::size_t i = 0; i < 7; ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBearer[i]) return false;
  }
  std::string_view presented = trim_header_space(header->substr(7));
  // An empty expected token must never match an empty presented one.
  if (expected.empty()) return false;
  return constant_time_equal(expected, presented);
}

}  // namespace tavik::rpc

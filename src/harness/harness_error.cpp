/*
 * Renders harness errors as readable or debug text and sorts them into catalogue failure kinds.
 * Sorting uses the error's typed fields first and then searches its displayed text, so rewording
 * `HarnessError::display` can change what `classify` answers.
 */
#include "harness/harness_error.hpp"

#include <cerrno>
#include <string_view>

namespace tavik::harness {
namespace {

// Escapes only quotes and backslashes: `a"b` becomes `"a\"b"`, while line breaks pass through
// unchanged.
std::string debug_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string_view kind_name(CatalogFailureKind kind) {
  switch (kind) {
    case CatalogFailureKind::Timeout: return "Timeout";
    case CatalogFailureKind::Failed: return "Failed";
    case CatalogFailureKind::MissingExecutable: return "MissingExecutable";
    case CatalogFailureKind::AuthRequired: return "AuthRequired";
  }
  return "Failed";
}

std::string lowered_ascii(std::string text) {
  // Plain ASCII arithmetic keeps the result independent of the locale and leaves the bytes of
  // multi-byte UTF-8 characters alone.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words)
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

// Whether the text, cut at every byte that is not an ASCII letter or digit,
// has a piece that is exactly 401 or 403.
bool has_auth_status(std::string_view text) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !alnum(text[i])) ++i;
    // "http 401: denied" yields the piece "401" and matches; "port 4010" does not, since the whole
    // piece must be equal. Trailing separators give an empty last piece, which matches neither
    // number.
    std::size_t start = i;
    while (i < text.size() && alnum(text[i])) ++i;
    auto piece = text.substr(start, i - start);
    if (piece == "401" || piece == "403") return true;
  }
  return false;
}

}  // namespace

std::string_view display(CatalogFailureKind kind) {
  switch (kind) {
    case CatalogFailureKind::Timeout: return "timeout";
    case CatalogFailureKind::Failed: return "failed";
    case CatalogFailureKind::MissingExecutable: return "missing_executable";
    case CatalogFailureKind::AuthRequired: return "auth_required";
  }
  return "failed";
}

std::string HarnessError::display() const {
  switch (kind) {
    case Kind::BinaryNotFound: return "harness binary not found: " + text;
    case Kind::Protocol: return "harness protocol error: " + text;
    case Kind::AdapterInstall: return "adapter install failed: " + text;
    case Kind::ModelDiscovery:
      // The qualifier is needed because the member `display` hides the free function of the same
      // name.
      return "model discovery " + std::string(harness::display(catalog.kind)) + ": " + catalog.message;
    case Kind::Io: return "io: " + io.message();
    case Kind::Other: return text;
  }
  return text;
}

std::string HarnessError::debug() const {
  switch (kind) {
    case Kind::BinaryNotFound: return "BinaryNotFound(" + debug_text(text) + ")";
    case Kind::Protocol: return "Protocol(" + debug_text(text) + ")";
    case Kind::AdapterInstall: return "AdapterInstall(" + debug_text(text) + ")";
    case Kind::ModelDiscovery:
      return "ModelDiscovery(CatalogFailure { message: " + debug_text(catalog.message) +
             ", kind: " + std::string(kind_name(catalog.kind)) + " })";
    case Kind::Io: return "Io(" + debug_text(io.message()) + ", code " + std::to_string(io.value()) + ")";
    case Kind::Other: return "Other(" + debug_text(text) + ")";
  }
  return {};
}

CatalogFailureKind classify(const HarnessError& error) {
  switch (error.kind) {
    case HarnessError::Kind::BinaryNotFound: return CatalogFailureKind::MissingExecutable;
    case HarnessError::Kind::ModelDiscovery: return error.catalog.kind;
    case HarnessError::Kind::Io:
      // Comparing with `std::errc` tests the meaning of the error, not its raw number. Io errors
      // other than these two go on to the text search.
      if (error.io == std::errc::no_such_file_or_directory) return CatalogFailureKind::MissingExecutable;
      if (error.io == std::errc::timed_out) return CatalogFailureKind::Timeout;
      break;
    default: break;
  }
  // Lowered because the search words below are all lower case. The order of the checks decides
  // mixed messages: "401 after timeout" is AuthRequired, and a missing file wins over both.
  const std::string text = lowered_ascii(error.display());
  if (contains_any(text, {"enoent", "harness binary not found", "no such file or directory"}))
    return CatalogFailureKind::MissingExecutable;
  if (has_auth_status(text)) return CatalogFailureKind::AuthRequired;
  if (contains_any(text, {"not logged in", "authentication", "unauthenticated", "not authenticated", "unauthorized",
                          "auth_required", "api key"}))
    return CatalogFailureKind::AuthRequired;
  if (contains_any(text, {"timeout", "timed out", "deadline has elapsed", "did not complete within"}))
    return CatalogFailureKind::Timeout;
  return CatalogFailureKind::Failed;
}

CatalogFailure to_catalog_failure(HarnessError error) {
  // A failure already carried by the error passes through whole, so its message does not gain the
  // "model discovery" prefix that `display` adds.
  if (error.kind == HarnessError::Kind::ModelDiscovery) return std::move(error.catalog);
  auto kind = classify(error);
  // The message keeps the prefix for its kind: a Protocol error with the text "timed out" becomes
  // "harness protocol error: timed out" with kind Timeout.
  return CatalogFailure{error.display(), kind};
}

}  // namespace tavik::harness

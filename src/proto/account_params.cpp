/*
 * Builds the log text of the credential records, reads the sign-in options and checks the settings
 * records. The display methods print a fixed marker and never touch the secret members. Refusals
 * return as error strings, and the checked record itself stays unchanged.
 */
#include "proto/account_params.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace tavik::proto {

namespace {

// A shown text member: in double quotes, as the JSON writer quotes it.
std::string quoted(const std::string& text) {
  // JSON escaping keeps an email holding a quote or line break on one line.
  return json::to_text(text);
}

// Takes no password, so neither caller can leak one through it.
std::string credentials(std::string_view record, const std::string& email) {
  std::string shown(record);
  shown.append(" { email: ").append(quoted(email)).append(", password: ").append(kRedactedSecret).append(" }");
  return shown;
}

}  // namespace

std::string SignInWithPasswordParams::display() const {
  return credentials("SignInWithPassword", email);
}

std::string SignUpWithPasswordParams::display() const {
  return credentials("SignUpWithPassword", email);
}

std::string CompletePasswordSignUpParams::display() const {
  return "CompletePasswordSignUp { code: " + std::string(kRedactedSecret) +
         ", browserSecret: " + std::string(kRedactedSecret) + " }";
}

std::expected<SignInOptions, json::Error> read_sign_in_options(const json::Node& params) {
  if (params.is_null()) return SignInOptions{};
  return json::read_value<SignInOptions>(params);
}

std::expected<TitleSettings, std::string> TitleSettings::normalised(
    std::span<const HarnessId> enabled) const {
  if (!harness) {
    // Presence alone counts, before any trimming: a blank model without a harness is refused too.
    if (model) return std::unexpected(std::string("Choose a title harness before choosing a model"));
    return TitleSettings{};
  }
  // An empty `enabled` refuses every harness.
  if (std::ranges::find(enabled, *harness) == enabled.end())
    return std::unexpected(std::string("Choose an enabled harness that supports title generation"));
  TitleSettings out{harness, std::nullopt};
  if (model) {
    // Only a blank model is dropped; any other is kept as given.
    if (!base::trim_white_space(*model).empty()) out.model = *model;
  }
  return out;
}

std::expected<void, std::string> WorktreeSettings::check() const {
  // Only presence is tested, not the path; a folder with the switch off passes.
  if (use_custom_directory && !custom_directory)
    return std::unexpected(std::string("Choose a worktree folder"));
  return {};
}

}  // namespace tavik::proto

#pragma once
// A short label for a development server's process, such as "npm run dev",
// "vite" or "python3 -m http.server": the program and at most one or two
// meaningful arguments. Options are left out together with their values,
// and the value of an option whose name looks secret never shows.

#include <string>
#include <string_view>
#include <vector>

namespace tavik::preview {

// Empty when no program name fit for a label is there.
std::string process_label(const std::vector<std::string>& tokens);

// The positional tokens among `tokens` (the program excluded by the caller).
std::vector<std::string_view> positional_args(const std::vector<std::string>& tokens, std::size_t from = 0);

// "--api-key", "--TOKEN" and the like.
bool is_secret_flag(std::string_view token);

}  // namespace tavik::preview

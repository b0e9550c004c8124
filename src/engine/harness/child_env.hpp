#pragma once
// The environment of the commands the engine starts. Their PATH is set with
// `harness::apply_child_path` (harness/shell_env.hpp); agents get a locale
// from the defaults below when the engine has none of its own.

#include <string>
#include <utility>
#include <vector>

namespace tavik::engine {

using EnvDefaults = std::vector<std::pair<std::string, std::string>>;

// The locale an agent's command is given when the engine's environment
// lacks it.
EnvDefaults agent_locale_defaults();

// Of `defaults`, in order, those with a non-empty value whose variable the
// engine's own environment leaves unset or empty.
EnvDefaults missing_env_defaults(const EnvDefaults& defaults);

}  // namespace tavik::engine

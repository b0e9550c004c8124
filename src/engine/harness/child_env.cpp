/*
 * Picks the defaults a child command still needs: with LANG set to de_DE.UTF-8 and LC_ALL empty,
 * only the LC_ALL pair is returned.
 */
#include "engine/harness/child_env.hpp"

#include <cstdlib>

namespace tavik::engine {

EnvDefaults agent_locale_defaults() { return {{"LANG", "en_US.UTF-8"}, {"LC_ALL", "en_US.UTF-8"}}; }

EnvDefaults missing_env_defaults(const EnvDefaults& defaults) {
  EnvDefaults out;
  for (const auto& [name, value] : defaults) {
    if (value.empty()) continue;
    const char* set = std::getenv(name.c_str());
    if (set && *set) continue;
    out.emplace_back(name, value);
  }
  return out;
}

}  // namespace tavik::engine

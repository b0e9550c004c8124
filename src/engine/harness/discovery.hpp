#pragma once
// The registry the engine runs with (the mock harness, then Codex built on
// first use), and what a harness offers a folder: its skills and its slash
// commands, each asked while holding the harness's gate. Its models are the
// model catalogues' (engine/model_catalogs/model_catalogs.hpp).

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/harness/registry.hpp"
#include "harness/harness_error.hpp"
#include "json/json.hpp"
#include "proto/agent.hpp"
#include "proto/invocation.hpp"

namespace tavik::harness {
struct HarnessSkill;
}

namespace tavik::engine {

// A skill a harness offers, as skill listings show it.
struct Skill {
  std::string name;
  std::string path;
  std::string description;
  bool enabled = true;
  std::optional<proto::SkillCommand> command;

  friend bool operator==(const Skill&, const Skill&) = default;

  static constexpr auto json = json::record<Skill>(
      "Skill", json::field<&Skill::name>("name"), json::field<&Skill::path>("path"),
      json::field<&Skill::description>("description"), json::field<&Skill::enabled>("enabled"),
      json::field<&Skill::command>("command", json::optional, json::null_when_absent));
};

// A harness's skill as listed: enabled when the person may invoke it, and
// its own command under that harness.
Skill listed_skill(const harness::HarnessSkill& skill, proto::HarnessId harness);

// The description Codex is listed with before it is built.
proto::HarnessDescription codex_description();

// Starts capturing the login-shell environment, then registers the mock
// harness and, lazily, Codex (installed when its executable is found).
std::shared_ptr<HarnessRegistry> default_registry();

// The harness's skills for `folder`: those it lists itself, else the skills
// folders from `folder` up (and the home folder's).
boost::asio::awaitable<harness::HarnessResult<std::vector<Skill>>> discover_skills(
    std::shared_ptr<HarnessRegistry> registry, proto::HarnessId id, std::string folder);
boost::asio::awaitable<harness::HarnessResult<std::vector<proto::SlashCommand>>> discover_commands(
    std::shared_ptr<HarnessRegistry> registry, proto::HarnessId id, std::string folder);

}  // namespace tavik::engine

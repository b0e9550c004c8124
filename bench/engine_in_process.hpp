#pragma once
// An engine core assembled inside the benchmark's own process, on a data
// directory of its own, with the mock agent: for figures that call the
// engine's services directly rather than through a spawned engine.
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "engine/assembly/engine_core.hpp"
#include "engine/core/profile.hpp"
#include "engine/core/runtime.hpp"
#include "engine/harness/harness_registry.hpp"

namespace tavik::bench {

inline std::unique_ptr<engine::EngineCore> assemble_mock_core(engine::Runtime& rt,
                                                              const std::filesystem::path& data_dir) {
  auto profile = engine::EngineProfile::local(data_dir);
  if (!profile) throw std::runtime_error(profile.error().display());
  auto core = rt.block_on(rt.on_blocking(
      [&] { return engine::EngineCore::assemble(*profile, engine::default_registry(), {.mock_harness = true}); }));
  if (!core) throw std::runtime_error(core.error().display());
  return std::move(*core);
}

}  // namespace tavik::bench

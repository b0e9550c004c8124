#pragma once
// Where the update channel keeps its state: the data directory of the engine
// that runs in this process, set once the engine is assembled. The directory
// is all it keeps.

#include <filesystem>
#include <optional>

namespace tavik::update::channel {

void set_data_dir(std::filesystem::path dir);
// The directory last set, none before the engine is assembled.
std::optional<std::filesystem::path> data_dir();

}  // namespace tavik::update::channel

#pragma once
// The folder comparison of the known-checkout check, run on its probe
// threads (see `Repos::authorize_cwd` and `Repos::workspace_checkout`).

#include <filesystem>

namespace tavik::engine::repos {

// Whether `candidate` is the folder whose canonical path is `canonical`:
// the candidate is resolved (links followed, "." and ".." removed, a
// relative one against the current folder) and compared byte for byte, then
// component by component. A candidate that cannot be resolved (gone, not
// readable) never matches, whatever its text. Touches the file system:
// callers run it where a hung volume cannot hold them up.
bool disposable_worker_job(const std::filesystem::path& canonical, std::filesystem::path candidate);

}  // namespace tavik::engine::repos

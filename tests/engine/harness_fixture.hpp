#pragma once
// What the harness tests of the engine share.
#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tavik::testing {

// Codex counts as installed exactly when CODEX_EXECUTABLE names a file.
class CodexInstalled {
 public:
  explicit CodexInstalled(bool installed)
      : env_("CODEX_EXECUTABLE", (dir_.path() / (installed ? "codex" : "missing")).string()) {
    if (installed) write_file(dir_.path() / "codex", "#!/bin/sh\n");
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace tavik::testing

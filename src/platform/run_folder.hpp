#pragma once

// The process's own private folder in the system's temporary folder, for
// what it hands to other programs there: the scripts and files a shell is
// given, and the folders title runs work in.

#include <expected>
#include <filesystem>
#include <string>

namespace tavik::platform {

// The folder (mode 0700, made once per process under the system's temporary
// folder). Its name tells the process it belongs to and ends in random
// characters; the process removes it, and what is in it, when it ends
// normally. Making it first removes the folders of such processes that have
// ended without (a killed engine's): only folders of this user that nobody
// else may enter, never through a link, and never a running process's.
std::expected<std::filesystem::path, std::string> private_run_folder();

}  // namespace tavik::platform

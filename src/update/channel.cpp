#include "update/channel.hpp"

#include <mutex>

namespace tavik::update::channel {
namespace {

std::mutex g_mutex;  // guards g_data_dir
std::optional<std::filesystem::path> g_data_dir;

}  // namespace

void set_data_dir(std::filesystem::path dir) {
  std::lock_guard lock(g_mutex);
  g_data_dir = std::move(dir);
}

std::optional<std::filesystem::path> data_dir() {
  std::lock_guard lock(g_mutex);
  return g_data_dir;
}

}  // namespace tavik::update::channel

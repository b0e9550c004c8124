#pragma once
// The named files a visual was published with, and the cache of the models
// loaded from them. The file map never changes after it is made, so it can be
// shared between threads; the model cache has its own lock.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "visual/error.hpp"

namespace tavik::visual {

namespace model {
struct Model;
}

using AssetBytes = std::shared_ptr<const std::string>;
using AssetFiles = std::map<std::string, AssetBytes, std::less<>>;

struct ModelCache {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<const model::Model>, std::less<>> models;
};

struct Assets {
  std::shared_ptr<const AssetFiles> files = std::make_shared<const AssetFiles>();
  std::shared_ptr<ModelCache> models = std::make_shared<ModelCache>();

  // The given files and a new, empty model cache.
  static Assets from(AssetFiles files);

  // The bytes of the file of exactly this name, if there is one.
  std::optional<AssetBytes> get(std::string_view name) const;

  // The bytes, or the text telling the author which names exist.
  VisualResult<AssetBytes> lookup(std::string_view name) const;
};

}  // namespace tavik::visual

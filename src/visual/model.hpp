#pragma once
// A glTF model turned into world-space triangles, ready to be placed into a
// scene. A model is read once per visual and then shared read-only by every
// draw (see Assets::models), so nothing here changes after loading.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "visual/assets.hpp"
#include "visual/error.hpp"
#include "visual/style.hpp"
#include "visual/vec3.hpp"

namespace tavik::visual::model {

using Uv = std::array<float, 2>;

struct ModelMaterial {
  std::optional<std::uint32_t> texture;  // index into Model::images
  style::Material material;
  std::uint32_t color = 0xcccccc;  // 0xRRGGBB, sRGB
  float alpha = 1.0f;
  bool double_sided = false;
};

struct Triangle {
  std::optional<std::array<Vec3, 3>> normals;  // unit length, world space
  std::uint32_t material = 0;                  // index into Model::materials
  std::optional<std::array<Uv, 3>> uvs;
  std::array<Vec3, 3> positions;
};

inline constexpr std::size_t kMaxNodes = 100000;
inline constexpr std::size_t kMaxTriangles = 400000;

struct Model {
  std::vector<Triangle> triangles;
  // One per material of the document, then the default material last.
  std::vector<ModelMaterial> materials;
  // The encoded images in document order; empty bytes for an image that is
  // neither in a buffer view nor a base64 data URI.
  std::vector<AssetBytes> images;
  Vec3 min;
  Vec3 max;

  // Reads glTF text or a binary .glb. The failure is the reason only; the
  // caller names the asset.
  static VisualResult<std::shared_ptr<const Model>> load(std::string_view bytes);
};

}  // namespace tavik::visual::model

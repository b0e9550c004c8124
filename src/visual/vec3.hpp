#pragma once
// The three-component single-precision vector of scenes and models. y points
// up in both.

namespace tavik::visual {

struct Vec3 {
  float x = 0;
  float y = 0;
  float z = 0;

  friend constexpr bool operator==(const Vec3&, const Vec3&) = default;
};

}  // namespace tavik::visual

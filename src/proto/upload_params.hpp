#pragma once
// Parameter records of the upload, attachment, image and visual methods.

namespace tavik::proto {}  // namespace tavik::proto

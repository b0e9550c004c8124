/*
 * Turns the bytes of a glTF document into a flat list of world-space triangles with materials,
 * still-encoded images and a bounding box. Model::load drives it: parse checks the JSON's nesting
 * and runs tinygltf with file callbacks that refuse, then materials and images are converted, and
 * Builder walks one scene's nodes, multiplying transforms down the tree. Accessor reads go through
 * elements, whose bounds checks the raw loads after it rely on. Materials must be converted before
 * the walk, because the fallback material is the last slot of that list. Unreadable geometry is
 * skipped, while exceeded limits or a result without triangles fail the load.
 */
#include "visual/model.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <tiny_gltf.h>

namespace tavik::visual::model {
namespace {

namespace gltf = tinygltf;

// Column-major 4x4, as glTF stores it: m[col * 4 + row].
using Mat4 = std::array<float, 16>;

// Parent matrix of the scene's root nodes, so that a root's world matrix equals its local one.
constexpr Mat4 kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// The result applies b to a point first and a second, which is why walk passes the parent on the
// left. With a moving by (1, 0, 0) and b scaling by 2, the point (1, 0, 0) goes to x = 2 and then
// to x = 3.
Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
      out[col * 4 + row] = sum;
    }
  }
  return out;
}

// Covers vectors that are empty or too short, so an absent component takes its default without a
// check at each call.
double at_or(const std::vector<double>& values, std::size_t i, double fallback) {
  return i < values.size() ? values[i] : fallback;
}

// The node's own transform: its matrix when it has one, else
// translation x rotation x scale.
Mat4 local_matrix(const gltf::Node& node) {
  // Both sides are column-major, so the sixteen values copy across in order, without a transpose.
  if (node.matrix.size() == 16) {
    Mat4 m{};
    for (std::size_t i = 0; i < 16; ++i) m[i] = static_cast<float>(node.matrix[i]);
    return m;
  }
  const float tx = static_cast<float>(at_or(node.translation, 0, 0));
  const float ty = static_cast<float>(at_or(node.translation, 1, 0));
  const float tz = static_cast<float>(at_or(node.translation, 2, 0));
  const float qx = static_cast<float>(at_or(node.rotation, 0, 0));
  const float qy = static_cast<float>(at_or(node.rotation, 1, 0));
  const float qz = static_cast<float>(at_or(node.rotation, 2, 0));
  // A missing rotation reads as (0, 0, 0, 1), the identity quaternion, and a missing scale as
  // ones, so a node with neither is a pure translation.
  const float qw = static_cast<float>(at_or(node.rotation, 3, 1));
  const float sx = static_cast<float>(at_or(node.scale, 0, 1));
  const float sy = static_cast<float>(at_or(node.scale, 1, 1));
  const float sz = static_cast<float>(at_or(node.scale, 2, 1));
  // Rotation matrix of the unit quaternion, columns scaled.
  const float xx = qx * qx, yy = qy * qy, zz = qz * qz;
  const float xy = qx * qy, xz = qx * qz, yz = qy * qz;
  const float wx = qw * qx, wy = qw * qy, wz = qw * qz;
  // Each row of source text is one column of the matrix. For a quarter turn about z, qz and qw are
  // about 0.707, so zz and wz are 0.5 and the first column is (0, 1, 0): the x axis turns onto y.
  return Mat4{
      (1 - 2 * (yy + zz)) * sx, 2 * (xy + wz) * sx,       2 * (xz - wy) * sx,       0,
      2 * (xy - wz) * sy,       (1 - 2 * (xx + zz)) * sy, 2 * (yz + wx) * sy,       0,
      2 * (xz + wy) * sz,       2 * (yz - wx) * sz,       (1 - 2 * (xx + yy)) * sz, 0,
      tx,                       ty,                       tz,                       1,
  };
}

// Takes p with w = 1, so the translation in m[12] to m[14] applies; the bottom row of the matrix
// is not used.
Vec3 transform_point(const Mat4& m, Vec3 p) {
  return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12],
          m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
          m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}

Vec3 transform_normal(const Mat4& m, Vec3 n) {
  const Vec3 v{m[0] * n.x + m[4] * n.y + m[8] * n.z, m[1] * n.x + m[5] * n.y + m[9] * n.z,
               m[2] * n.x + m[6] * n.y + m[10] * n.z};
  // The floor on the length keeps a zero vector from dividing by zero: it comes out as zeros
  // instead of NaN.
  const float length = std::max(std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z), 1e-9f);
  return {v.x / length, v.y / length, v.z / length};
}

// ---- materials ----

std::uint8_t srgb_byte(double linear) {
  // glTF colour factors are linear, while ModelMaterial::color holds sRGB, so the sRGB curve is
  // applied here. Linear 0.5 gives about 0.735 and so byte 188, not 128.
  const double c = std::clamp(linear, 0.0, 1.0);
  const double s = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(std::clamp(s, 0.0, 1.0) * 255.0));
}

// Gives nothing for an absent extension, one that is not an object, a missing key or a value that
// is not a number. Callers add the default with value_or, so a malformed extension reads like an
// absent one.
std::optional<double> extension_number(const gltf::Material& material, const char* extension,
                                       const char* key) {
  const auto found = material.extensions.find(extension);
  if (found == material.extensions.end() || !found->second.IsObject()) return std::nullopt;
  if (!found->second.Has(key)) return std::nullopt;
  const gltf::Value& value = found->second.Get(key);
  if (!value.IsNumber()) return std::nullopt;
  return value.GetNumberAsDouble();
}

ModelMaterial convert_material(const gltf::Model& doc, const gltf::Material& m) {
  ModelMaterial out;
  const auto& pbr = m.pbrMetallicRoughness;
  // A roughness of 0 in the document becomes 0.02, so no converted material is perfectly smooth.
  out.material.roughness = std::clamp(static_cast<float>(pbr.roughnessFactor), 0.02f, 1.0f);
  out.material.metal = std::clamp(static_cast<float>(pbr.metallicFactor), 0.0f, 1.0f);
  const double strength =
      extension_number(m, "KHR_materials_emissive_strength", "emissiveStrength").value_or(1.0);
  // The glow is a single number, so the brightest emissive channel decides it and the hue is lost
  // at this step.
  const double emissive_peak = std::max({at_or(m.emissiveFactor, 0, 0), at_or(m.emissiveFactor, 1, 0),
                                         at_or(m.emissiveFactor, 2, 0)});
  // Emissive (0.5, 0.2, 0) with strength 3 gives 2 * 3 * 0.5 = 3; with strength 10 it would be 10
  // and is held at 8.
  out.material.glow = static_cast<float>(std::min(2.0 * strength * emissive_peak, 8.0));
  out.material.glass = static_cast<float>(
      extension_number(m, "KHR_materials_transmission", "transmissionFactor").value_or(0.0));
  // 1.5 is the default that KHR_materials_ior itself defines.
  out.material.ior = static_cast<float>(extension_number(m, "KHR_materials_ior", "ior").value_or(1.5));
  out.material.dispersion = 0;

  std::array<double, 3> rgb{at_or(pbr.baseColorFactor, 0, 1), at_or(pbr.baseColorFactor, 1, 1),
                            at_or(pbr.baseColorFactor, 2, 1)};
  // Only one colour is kept per material, so a glowing one with a near-black base would carry
  // black. Its emissive factor supplies the colour instead.
  const bool dark_base = rgb[0] < 0.05 && rgb[1] < 0.05 && rgb[2] < 0.05;
  if (out.material.glow > 0 && dark_base) {
    rgb = {at_or(m.emissiveFactor, 0, 0), at_or(m.emissiveFactor, 1, 0), at_or(m.emissiveFactor, 2, 0)};
  }
  out.color = (std::uint32_t{srgb_byte(rgb[0])} << 16) | (std::uint32_t{srgb_byte(rgb[1])} << 8) |
              std::uint32_t{srgb_byte(rgb[2])};
  // glTF ignores the base alpha of OPAQUE materials, so the fourth factor counts only for BLEND. A
  // MASK material comes out fully opaque.
  out.alpha = m.alphaMode == "BLEND" ? static_cast<float>(at_or(pbr.baseColorFactor, 3, 1)) : 1.0f;
  out.double_sided = m.doubleSided;

  // A material names a texture and the texture names its image. What is stored is the image's
  // index, which fits Model::images because that list keeps document order.
  const int texture = pbr.baseColorTexture.index;
  if (texture >= 0 && static_cast<std::size_t>(texture) < doc.textures.size()) {
    const int source = doc.textures[static_cast<std::size_t>(texture)].source;
    if (source >= 0) out.texture = static_cast<std::uint32_t>(source);
  }
  return out;
}

// Keeps document order, so a primitive's material index works unchanged on this list. The extra
// entry at the end serves primitives without a valid material.
std::vector<ModelMaterial> convert_materials(const gltf::Model& doc) {
  std::vector<ModelMaterial> out;
  out.reserve(doc.materials.size() + 1);
  for (const auto& m : doc.materials) out.push_back(convert_material(doc, m));
  out.push_back(ModelMaterial{});  // the default: no texture, 0xcccccc, single-sided
  return out;
}

// ---- buffers ----

// The bytes of a buffer view, or nothing when it does not lie inside its
// buffer.
std::optional<std::pair<const unsigned char*, std::size_t>> view_bytes(const gltf::Model& doc, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= doc.bufferViews.size()) return std::nullopt;
  const gltf::BufferView& view = doc.bufferViews[static_cast<std::size_t>(index)];
  if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= doc.buffers.size()) return std::nullopt;
  const std::vector<unsigned char>& data = doc.buffers[static_cast<std::size_t>(view.buffer)].data;
  // Testing the offset first keeps the subtraction from wrapping, and comparing with what is left
  // avoids a sum that could overflow. In a 100-byte buffer at offset 90, a length of 10 passes and
  // 11 fails.
  if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset) return std::nullopt;
  return std::pair{data.data() + view.byteOffset, view.byteLength};
}

// Encoded bytes of data-URI images, caught while the loader reads the
// document; images in buffer views are cut out afterwards, with bounds checks.
struct UriImages {
  // Slot i belongs to image i of the document. Slots of images that were not kept are null, and
  // the list may be shorter than the document's.
  std::vector<AssetBytes> bytes;
};

// Called by tinygltf for its images; user is the UriImages that parse registered. It returns true
// even when it keeps nothing, since false would make the loader fail the whole document.
bool keep_encoded_image(gltf::Image* image, const int index, std::string*, std::string*, int, int,
                        const unsigned char* bytes, int size, void* user) {
  // Decoding is not needed: only the encoded form is kept. Bytes offered for
  // a buffer-view image are ignored here, as the loader does not check that
  // the view lies inside its buffer.
  if (image == nullptr || image->bufferView != -1 || index < 0 || bytes == nullptr || size <= 0) return true;
  auto* images = static_cast<UriImages*>(user);
  const auto slot = static_cast<std::size_t>(index);
  if (images->bytes.size() <= slot) images->bytes.resize(slot + 1);
  // Copied, because the bytes belong to the loader and the model needs them after parsing.
  images->bytes[slot] = std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes),
                                                            static_cast<std::size_t>(size));
  return true;
}

// Pushes exactly one entry per document image, a shared empty string where there are no usable
// bytes, so that texture indexes still point at the right image.
std::vector<AssetBytes> image_sources(const gltf::Model& doc, const UriImages& uri_images) {
  static const AssetBytes kEmpty = std::make_shared<const std::string>();
  std::vector<AssetBytes> out;
  out.reserve(doc.images.size());
  for (std::size_t i = 0; i < doc.images.size(); ++i) {
    const gltf::Image& image = doc.images[i];
    AssetBytes bytes = kEmpty;
    if (image.bufferView >= 0) {
      // A view outside its buffer leaves the image empty instead of failing the model.
      if (auto view = view_bytes(doc, image.bufferView)) {
        bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(view->first), view->second);
      }
    } else if (i < uri_images.bytes.size() && uri_images.bytes[i]) {
      bytes = uri_images.bytes[i];
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

// The files a document names are never read: a model is made from its asset
// bytes alone.
bool no_file(const std::string&, void*) { return false; }
// The loader's callback set includes path expansion; as no file is opened, the path passes through
// unchanged.
std::string same_path(const std::string& path, void*) { return path; }
bool read_no_file(std::vector<unsigned char>*, std::string* err, const std::string& path, void*) {
  // Appended, since the loader gathers its messages in one string, which parse shows if the load
  // fails.
  if (err != nullptr) *err += "external file '" + path + "' is not read: embed it in the model\n";
  return false;
}
bool write_no_file(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err != nullptr) *err += "files are not written\n";
  return false;
}

// ---- accessors ----

std::size_t component_size(int type) {
  // Zero marks a type that is not read, signed bytes and shorts among them; elements then refuses
  // the accessor.
  switch (type) {
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return 1;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return 2;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return 4;
    default: return 0;
  }
}

// Knows just the shapes that positions, normals, uvs and indices have; zero again makes elements
// refuse the rest.
std::size_t component_count(int type) {
  switch (type) {
    case TINYGLTF_TYPE_SCALAR: return 1;
    case TINYGLTF_TYPE_VEC2: return 2;
    case TINYGLTF_TYPE_VEC3: return 3;
    default: return 0;
  }
}

// An accessor's elements, proven to lie inside their buffer view and buffer.
struct Elements {
  // Start of the first element, past the view's and the accessor's offsets; for a count of 0 it is
  // just the start of the view.
  const unsigned char* data = nullptr;
  std::size_t count = 0;
  // Bytes from one element to the next: at least the element's own size, and more when attributes
  // are interleaved.
  std::size_t stride = 0;
  int component = 0;
  std::size_t components = 0;
};

// The one place where an accessor is checked against its data. Once it succeeds, each element
// below count can be read without another test, and the readers below do so.
std::optional<Elements> elements(const gltf::Model& doc, int index, int type) {
  if (index < 0 || static_cast<std::size_t>(index) >= doc.accessors.size()) return std::nullopt;
  const gltf::Accessor& accessor = doc.accessors[static_cast<std::size_t>(index)];
  // Sparse accessors replace elements through further views; they are not read.
  if (accessor.type != type || accessor.sparse.isSparse) return std::nullopt;
  const std::size_t size = component_size(accessor.componentType);
  const std::size_t components = component_count(type);
  if (size == 0 || components == 0) return std::nullopt;
  const std::size_t element = size * components;
  auto view = view_bytes(doc, accessor.bufferView);
  if (!view) return std::nullopt;
  const gltf::BufferView& bv = doc.bufferViews[static_cast<std::size_t>(accessor.bufferView)];
  // A stride of 0 means tightly packed, so the element's size stands in: 12 bytes for three
  // floats.
  const std::size_t stride = bv.byteStride != 0 ? bv.byteStride : element;
  if (stride < element) return std::nullopt;
  Elements out{view->first, accessor.count, stride, accessor.componentType, components};
  // Must return before the range test, as count - 1 would wrap around for an empty accessor.
  if (accessor.count == 0) return out;
  if (accessor.byteOffset > view->second) return std::nullopt;
  const std::size_t available = view->second - accessor.byteOffset;
  // The last element needs only its own bytes, not a full stride, and dividing keeps a huge count
  // from overflowing. With 12-byte elements, stride 16 and 60 bytes available, (60 - 12) / 16 = 3,
  // so a count of 4 passes and 5 fails.
  if (element > available || (accessor.count - 1) > (available - element) / stride) return std::nullopt;
  out.data = view->first + accessor.byteOffset;
  return out;
}

// Copies the bytes instead of casting the pointer, because offsets and strides from the document
// need not be aligned for T.
template <class T>
T load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Nothing is checked here: i must be below e.count and c below e.components. Normalised integers
// map to 0..1, so byte 51 becomes 0.2; floats ignore the flag.
float component(const Elements& e, std::size_t i, std::size_t c, bool normalised) {
  const unsigned char* at = e.data + i * e.stride + c * component_size(e.component);
  switch (e.component) {
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return load<float>(at);
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return normalised ? load<std::uint8_t>(at) / 255.0f : static_cast<float>(load<std::uint8_t>(at));
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
      return normalised ? load<std::uint16_t>(at) / 65535.0f : static_cast<float>(load<std::uint16_t>(at));
    default: return static_cast<float>(load<std::uint32_t>(at));
  }
}

// An empty result stands both for an unreadable accessor and for one without elements; callers
// treat the two alike.
std::vector<Vec3> read_vec3(const gltf::Model& doc, int index) {
  auto e = elements(doc, index, TINYGLTF_TYPE_VEC3);
  if (!e || e->component != TINYGLTF_COMPONENT_TYPE_FLOAT) return {};
  std::vector<Vec3> out;
  out.reserve(e->count);
  for (std::size_t i = 0; i < e->count; ++i) {
    out.push_back({component(*e, i, 0, false), component(*e, i, 1, false), component(*e, i, 2, false)});
  }
  return out;
}

// Integer uvs are scaled to 0..1 without looking at the accessor's own flag, as glTF allows
// integer texture coordinates only in normalised form.
std::vector<Uv> read_uvs(const gltf::Model& doc, int index) {
  auto e = elements(doc, index, TINYGLTF_TYPE_VEC2);
  if (!e || e->component == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT) return {};
  std::vector<Uv> out;
  out.reserve(e->count);
  for (std::size_t i = 0; i < e->count; ++i) out.push_back({component(*e, i, 0, true), component(*e, i, 1, true)});
  return out;
}

// Loads at the stored width instead of through component, because a float cannot hold every 32-bit
// index: above 16777216 neighbouring values would merge.
std::vector<std::uint32_t> read_indices(const gltf::Model& doc, int index) {
  auto e = elements(doc, index, TINYGLTF_TYPE_SCALAR);
  if (!e || e->component == TINYGLTF_COMPONENT_TYPE_FLOAT) return {};
  std::vector<std::uint32_t> out;
  out.reserve(e->count);
  for (std::size_t i = 0; i < e->count; ++i) {
    const unsigned char* at = e->data + i * e->stride;
    switch (e->component) {
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: out.push_back(load<std::uint8_t>(at)); break;
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: out.push_back(load<std::uint16_t>(at)); break;
      default: out.push_back(load<std::uint32_t>(at)); break;
    }
  }
  return out;
}

// Whether the accessor exists with this element type and one of the
// component types.
bool accessor_is(const gltf::Model& doc, int index, int type, std::initializer_list<int> components) {
  // Judges by the declared types alone. Whether the data is in bounds is left to elements, so an
  // empty read can still follow a true result.
  if (index < 0 || static_cast<std::size_t>(index) >= doc.accessors.size()) return false;
  const gltf::Accessor& a = doc.accessors[static_cast<std::size_t>(index)];
  return a.type == type && std::find(components.begin(), components.end(), a.componentType) != components.end();
}

// The -1 for an absent attribute fails the index test in accessor_is, so callers need no test of
// their own.
int attribute(const gltf::Primitive& primitive, const char* name) {
  const auto found = primitive.attributes.find(name);
  return found == primitive.attributes.end() ? -1 : found->second;
}

// ---- building ----

std::string too_many_triangles() { return "the model has over " + std::to_string(kMaxTriangles) + " triangles"; }

// Appends a scene's triangles to model and widens its box. It holds references, so doc and model
// must outlive it.
struct Builder {
  const gltf::Model& doc;
  Model& model;
  std::uint32_t default_material;

  // fmin and fmax pass over a NaN coordinate, so one bad vertex does not spoil the box.
  void widen(Vec3 p) {
    model.min = {std::fmin(model.min.x, p.x), std::fmin(model.min.y, p.y), std::fmin(model.min.z, p.z)};
    model.max = {std::fmax(model.max.x, p.x), std::fmax(model.max.y, p.y), std::fmax(model.max.z, p.z)};
  }

  // A primitive that cannot be read is dropped with success, so the rest of the model survives;
  // the triangle limit is the one failure.
  VisualResult<void> primitive(const gltf::Primitive& p, const Mat4& world) {
    // Triangles are glTF's default mode, so an unset mode (-1) counts as that. Strips, fans, lines
    // and points are skipped.
    if (p.mode != TINYGLTF_MODE_TRIANGLES && p.mode != -1) return {};
    const int position_index = attribute(p, "POSITION");
    if (!accessor_is(doc, position_index, TINYGLTF_TYPE_VEC3, {TINYGLTF_COMPONENT_TYPE_FLOAT})) return {};
    // Bad indices drop the primitive: the path without indices would join its vertices in an order
    // the document does not mean.
    if (p.indices >= 0 &&
        !accessor_is(doc, p.indices, TINYGLTF_TYPE_SCALAR,
                     {TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE, TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT,
                      TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT})) {
      return {};
    }
    std::vector<Vec3> positions = read_vec3(doc, position_index);
    if (positions.empty()) return {};
    for (Vec3& v : positions) v = transform_point(world, v);

    const int normal_index = attribute(p, "NORMAL");
    std::vector<Vec3> normals;
    if (accessor_is(doc, normal_index, TINYGLTF_TYPE_VEC3, {TINYGLTF_COMPONENT_TYPE_FLOAT})) {
      normals = read_vec3(doc, normal_index);
    }
    // Corners index this list with numbers checked only against positions, so a shorter list would
    // be read past its end. It is dropped whole, and the triangles then carry no normals.
    if (normals.size() < positions.size()) normals.clear();
    for (Vec3& n : normals) n = transform_normal(world, n);

    const int uv_index = attribute(p, "TEXCOORD_0");
    std::vector<Uv> uvs;
    if (accessor_is(doc, uv_index, TINYGLTF_TYPE_VEC2,
                    {TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE,
                     TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT})) {
      uvs = read_uvs(doc, uv_index);
    }
    if (uvs.size() < positions.size()) uvs.clear();

    const std::uint32_t material = p.material >= 0 && static_cast<std::size_t>(p.material) < doc.materials.size()
                                       ? static_cast<std::uint32_t>(p.material)
                                       : default_material;

    std::vector<std::uint32_t> indices;
    if (p.indices >= 0) {
      indices = read_indices(doc, p.indices);
    } else {
      indices.resize(positions.size());
      for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint32_t>(i);
    }

    // A trailing one or two indices are left out: 7 indices give two triangles.
    for (std::size_t i = 0; i + 2 < indices.size(); i += 3) {
      const std::array<std::uint32_t, 3> corner{indices[i], indices[i + 1], indices[i + 2]};
      // A bad index drops just its own triangle. Normals and uvs, when kept, are at least as long
      // as positions, so this one test covers all three lists.
      if (corner[0] >= positions.size() || corner[1] >= positions.size() || corner[2] >= positions.size()) continue;
      // Checked before adding, so exactly kMaxTriangles fit and the next valid triangle fails the
      // load.
      if (model.triangles.size() >= kMaxTriangles) return visual_error(too_many_triangles());
      Triangle t;
      t.material = material;
      for (std::size_t c = 0; c < 3; ++c) {
        t.positions[c] = positions[corner[c]];
        // Only corners of kept triangles widen the box; unused vertices do not stretch it.
        widen(t.positions[c]);
      }
      if (!normals.empty()) t.normals = std::array{normals[corner[0]], normals[corner[1]], normals[corner[2]]};
      if (!uvs.empty()) t.uvs = std::array{uvs[corner[0]], uvs[corner[1]], uvs[corner[2]]};
      model.triangles.push_back(t);
    }
    return {};
  }

  // Goes depth first with its own stack, so a long chain of nodes cannot exhaust the call stack. A
  // loop is not recognised as such but runs into the visit limit.
  VisualResult<void> walk(const gltf::Scene& scene) {
    const std::string too_large = "the model's node tree is too large (or loops)";
    std::vector<std::pair<int, Mat4>> stack;
    for (int root : scene.nodes) {
      if (stack.size() > kMaxNodes - 1) return visual_error(too_large);
      stack.emplace_back(root, kIdentity);
    }
    std::size_t visited = 0;
    while (!stack.empty()) {
      // Copies the entry, because a reference into the stack would dangle after pop_back.
      const auto [index, parent] = stack.back();
      stack.pop_back();
      if (visited >= kMaxNodes) return visual_error(too_large);
      ++visited;
      if (index < 0 || static_cast<std::size_t>(index) >= doc.nodes.size()) continue;
      const gltf::Node& node = doc.nodes[static_cast<std::size_t>(index)];
      const Mat4 world = multiply(parent, local_matrix(node));
      if (node.mesh >= 0 && static_cast<std::size_t>(node.mesh) < doc.meshes.size()) {
        // A mesh used by several nodes is expanded again for each, so every use counts towards the
        // triangle limit.
        for (const gltf::Primitive& p : doc.meshes[static_cast<std::size_t>(node.mesh)].primitives) {
          if (auto done = primitive(p, world); !done) return done;
        }
      }
      for (int child : node.children) {
        // Waiting children take memory before they count as visited, so the stack has a limit of
        // its own.
        if (stack.size() > kMaxNodes - 1) return visual_error(too_large);
        stack.emplace_back(child, world);
      }
    }
    return {};
  }
};

// Deepest nesting of arrays and objects a document may have. The loader
// converts JSON values by recursion, one frame per level, and glTF's own
// structure is a handful of levels deep; what an author keeps in "extras"
// gets the rest.
constexpr std::size_t kMaxJsonDepth = 128;

// The JSON text of a document: a text document whole, the first chunk of
// a binary container (none when its header does not hold one, which the
// loader then refuses itself).
std::optional<std::string_view> json_text(std::string_view bytes, bool binary) {
  if (!binary) return bytes;
  // A binary glTF starts with a 12-byte file header, followed by an 8-byte chunk header whose
  // first four bytes are the chunk's length.
  constexpr std::size_t kHeader = 12;
  constexpr std::size_t kChunkHeader = 8;
  if (bytes.size() < kHeader + kChunkHeader) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, bytes.data() + kHeader, sizeof length);
  // substr stops at the end of the bytes, so an overlong chunk length gives just what is there.
  return bytes.substr(kHeader + kChunkHeader, length);
}

// Whether arrays and objects in `json` nest deeper than kMaxJsonDepth; one
// pass that knows only strings and brackets, before any parser recurses.
bool nests_too_deeply(std::string_view json) {
  // Brackets inside strings must not count, and an escaped quote must not end a string. Mismatched
  // brackets are left for the parser to refuse.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : json) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 128 open levels pass; the 129th bracket is the first to fail.
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Size and nesting are tested before the loader runs; those cases leave ok false and share the
// failure path at the end. Images arrive in uri_images while the document loads.
VisualResult<gltf::Model> parse(std::string_view bytes, UriImages& uri_images) {
  gltf::TinyGLTF loader;
  loader.SetImageLoader(keep_encoded_image, &uri_images);
  loader.SetFsCallbacks(gltf::FsCallbacks{no_file, same_path, read_no_file, write_no_file, nullptr});
  gltf::Model doc;
  std::string err;
  std::string warn;
  bool ok = false;
  const bool binary = bytes.size() >= 4 && bytes.substr(0, 4) == "glTF";
  // The loader takes its size as unsigned int, so the cast below would cut a larger one short.
  if (bytes.size() > std::numeric_limits<unsigned int>::max()) {
    err = "the file is too large";
  } else if (auto json = json_text(bytes, binary); json && nests_too_deeply(*json)) {
    err = "its JSON nests more than " + std::to_string(kMaxJsonDepth) + " levels deep";
  } else {
    // The loader reports through its return value, but a few malformed
    // inputs make it throw from the standard library instead.
    try {
      const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
      const auto size = static_cast<unsigned int>(bytes.size());
      ok = binary ? loader.LoadBinaryFromMemory(&doc, &err, &warn, data, size, "")
                  : loader.LoadASCIIFromString(&doc, &err, &warn, bytes.data(), size, "");
    } catch (const std::exception& e) {
      ok = false;
      if (err.empty()) err = e.what();
    } catch (...) {
      ok = false;
      if (err.empty()) err = "unreadable document";
    }
  }
  if (!ok) {
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    // Covers an error without words as well as one that held only the blanks just trimmed.
    if (err.empty()) err = "unreadable document";
    return visual_error("not a usable glTF model: " + err);
  }
  return doc;
}

}  // namespace

VisualResult<std::shared_ptr<const Model>> Model::load(std::string_view bytes) {
  UriImages uri_images;
  auto parsed = parse(bytes, uri_images);
  if (!parsed) return std::unexpected(parsed.error());
  const gltf::Model& doc = *parsed;

  auto model = std::make_shared<Model>();
  model->materials = convert_materials(doc);
  model->images = image_sources(doc, uri_images);

  if (doc.scenes.empty()) return visual_error("the model has no scene");
  // A missing or out-of-range default falls back to the first scene, which exists because an empty
  // list was refused above.
  const std::size_t scene_index = doc.defaultScene >= 0 && static_cast<std::size_t>(doc.defaultScene) < doc.scenes.size()
                                      ? static_cast<std::size_t>(doc.defaultScene)
                                      : 0;

  // The box starts inside out, so the first corner sets both ends: x = 3 gives min.x = max.x = 3.
  constexpr float kInf = std::numeric_limits<float>::infinity();
  model->min = {kInf, kInf, kInf};
  model->max = {-kInf, -kInf, -kInf};
  // convert_materials always adds the default entry, so size() - 1 cannot wrap.
  Builder builder{doc, *model, static_cast<std::uint32_t>(model->materials.size() - 1)};
  if (auto walked = builder.walk(doc.scenes[scene_index]); !walked) return std::unexpected(walked.error());
  // Skipped primitives are silent, so a scene made only of lines, for example, is caught here.
  if (model->triangles.empty()) return visual_error("the model has no triangle meshes");
  return std::shared_ptr<const Model>(std::move(model));
}

}  // namespace tavik::visual::model

/*
 * Builds small glTF documents in memory, loads them with Model::load and checks the triangles,
 * materials, images and bounds that come back, or the error message. The helpers supply raw buffer
 * bytes and wrap them in JSON whose accessors match their layout; the bytes travel in a data URI
 * or in the binary chunk of a GLB. Tests vary a document by splicing text into it, so byte offsets
 * and JSON fragments depend on each other and must change together.
 */
#include "visual/model.hpp"

#include "gltf_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace tavik::visual::model {
namespace {

using testing::base64;
using testing::Bytes;
using testing::data_uri;
using testing::glb;

// A corner triangle in the x-y plane and its normals (+z) and uvs, laid out
// as positions (36 bytes), normals (36), uvs (24), then u16 indices.
Bytes triangle_buffer() {
  // The order of the writes sets the offsets: positions at 0, normals at 36, uvs at 72 and indices
  // at 96, 102 bytes in all. The views and accessors of triangle_document name these offsets.
  Bytes b;
  b.floats({0, 0, 0, 1, 0, 0, 0, 1, 0});
  b.floats({0, 0, 1, 0, 0, 1, 0, 0, 1});
  b.floats({0, 0, 1, 0, 0, 1});
  b.ints<std::uint16_t>({0, 1, 2});
  return b;
}

// The document of one indexed triangle; `extra` is spliced into the top
// level, `buffer` names the buffer's bytes by URI or leaves it to the GLB.
std::string triangle_document(const std::string& buffer_member, std::size_t buffer_length,
                              const std::string& node = R"({"mesh": 0})",
                              const std::string& primitive_extra = R"(, "material": 0)",
                              const std::string& extra = "") {
  // The arguments are pasted in as they are. buffer_member must be empty or end with a comma,
  // since byteLength follows it; primitive_extra and extra must be empty or begin with one. node
  // goes between the brackets of the nodes array, so it may hold several nodes separated by
  // commas, of which the scene names only the first.
  return R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
  "nodes": [)" + node + R"(],
  "meshes": [{"primitives": [{"attributes": {"POSITION": 0, "NORMAL": 1, "TEXCOORD_0": 2}, "indices": 3)" +
         primitive_extra + R"(}]}],
  "materials": [{"pbrMetallicRoughness": {"baseColorFactor": [1, 0.5, 0, 1], "roughnessFactor": 0.01, "metallicFactor": 2}}],
  "buffers": [{)" + buffer_member + R"("byteLength": )" + std::to_string(buffer_length) + R"(}],
  "bufferViews": [{"buffer": 0, "byteOffset": 0, "byteLength": 96},
                  {"buffer": 0, "byteOffset": 96, "byteLength": 6}],
  "accessors": [
    {"bufferView": 0, "byteOffset": 0, "componentType": 5126, "count": 3, "type": "VEC3"},
    {"bufferView": 0, "byteOffset": 36, "componentType": 5126, "count": 3, "type": "VEC3"},
    {"bufferView": 0, "byteOffset": 72, "componentType": 5126, "count": 3, "type": "VEC2"},
    {"bufferView": 1, "byteOffset": 0, "componentType": 5123, "count": 3, "type": "SCALAR"}]
  )" + extra + "}";
}

std::string embedded_triangle(const std::string& node = R"({"mesh": 0})") {
  // The document states the length of these raw bytes, not that of the longer base64 text.
  const std::string bytes = triangle_buffer().data;
  return triangle_document(R"("uri": ")" + data_uri(bytes) + R"(", )", bytes.size(), node);
}

// A document with one primitive over the given buffer: `attributes` and
// `accessors` written by the caller.
std::string primitive_document(const std::string& bytes, const std::string& primitive, const std::string& views,
                               const std::string& accessors, const std::string& top = "") {
  // There is no scene member, so these documents depend on the first scene being taken. views and
  // accessors are lists without their outer brackets. The stated buffer length is the true one,
  // which leaves the views and accessors as the parts a caller can get wrong.
  return R"({"asset": {"version": "2.0"}, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
  "meshes": [{"primitives": [)" + primitive + R"(]}],
  "buffers": [{"uri": ")" + data_uri(bytes) + R"(", "byteLength": )" + std::to_string(bytes.size()) + R"(}],
  "bufferViews": [)" + views + R"(], "accessors": [)" + accessors + "]" + top + "}";
}

// Success also yields a text, so one table column can expect either a message or a load.
std::string load_error(std::string_view bytes) {
  auto loaded = Model::load(bytes);
  if (loaded) return "(loaded)";
  return loaded.error().message;
}

void expect_vec(const Vec3& got, Vec3 want, const char* what) {
  EXPECT_NEAR(got.x, want.x, 1e-5) << what;
  EXPECT_NEAR(got.y, want.y, 1e-5) << what;
  EXPECT_NEAR(got.z, want.z, 1e-5) << what;
}

// ---- loading ----

TEST(ModelLoad, EmbeddedTriangleCarriesCornersNormalsUvsAndBounds) {
  auto loaded = Model::load(embedded_triangle());
  ASSERT_TRUE(loaded) << loaded.error().message;
  const Model& m = **loaded;
  ASSERT_EQ(m.triangles.size(), 1u);
  const Triangle& t = m.triangles[0];
  expect_vec(t.positions[0], {0, 0, 0}, "p0");
  expect_vec(t.positions[1], {1, 0, 0}, "p1");
  expect_vec(t.positions[2], {0, 1, 0}, "p2");
  ASSERT_TRUE(t.normals);
  expect_vec((*t.normals)[1], {0, 0, 1}, "n1");
  ASSERT_TRUE(t.uvs);
  EXPECT_EQ((*t.uvs)[1], (Uv{1, 0}));
  EXPECT_EQ(t.material, 0u);
  expect_vec(m.min, {0, 0, 0}, "min");
  expect_vec(m.max, {1, 1, 0}, "max");
}

TEST(ModelLoad, BinaryContainerWithNodeScaleDoublesCoordinatesAndKeepsUnitNormals) {
  const std::string bytes = triangle_buffer().data;
  // The empty buffer member gives a buffer without a URI, so its bytes must come from the
  // container's binary chunk.
  const std::string json =
      triangle_document("", bytes.size(), R"({"mesh": 0, "scale": [2, 2, 2], "translation": [0, 0, 5]})");
  auto loaded = Model::load(glb(json, bytes));
  ASSERT_TRUE(loaded) << loaded.error().message;
  const Triangle& t = (*loaded)->triangles.at(0);
  // (1, 0, 0) doubles to (2, 0, 0) and then moves by 5 in z. Moving first would give a z of 10, so
  // this pins scale before translation.
  expect_vec(t.positions[1], {2, 0, 5}, "scaled corner");
  expect_vec(t.positions[2], {0, 2, 5}, "scaled corner");
  // Scaled like a position, this normal would have length 2.
  expect_vec((*t.normals)[0], {0, 0, 1}, "normal stays unit");
}

TEST(ModelLoad, NodeRotationAndParentTransformsCompose) {
  // Parent moves by +10 in x; the child turns 90 degrees about z, taking x to y.
  const std::string bytes = triangle_buffer().data;
  // A quaternion holds the sine and cosine of half the angle, and for 45 degrees both are h, so
  // (0, 0, h, h) in x, y, z, w order turns by 90 degrees about z.
  const float h = std::sqrt(0.5f);
  // Two nodes in one string. The scene lists node 0 alone, so the mesh on node 1 is reached only
  // through its parent.
  const std::string nodes = R"({"children": [1], "translation": [10, 0, 0]}, {"mesh": 0, "rotation": [0, 0, )" +
                            std::to_string(h) + ", " + std::to_string(h) + "]}";
  auto loaded = Model::load(triangle_document(R"("uri": ")" + data_uri(bytes) + R"(", )", bytes.size(), nodes));
  ASSERT_TRUE(loaded) << loaded.error().message;
  const Triangle& t = (*loaded)->triangles.at(0);
  // (1, 0, 0) turns to (0, 1, 0) and then moves to (10, 1, 0). With the parent's move applied
  // first, (11, 0, 0) would turn to (0, 11, 0).
  expect_vec(t.positions[1], {10, 1, 0}, "x axis turned to y, then moved");
  expect_vec(t.positions[2], {9, 0, 0}, "y axis turned to -x, then moved");
}

TEST(ModelLoad, MatrixOfANodeIsColumnMajor) {
  const std::string bytes = triangle_buffer().data;
  // The last four numbers form the fourth column, the translation. Read by rows they would be the
  // bottom row, and the origin would not move.
  auto loaded = Model::load(triangle_document(R"("uri": ")" + data_uri(bytes) + R"(", )", bytes.size(),
                                              R"({"mesh": 0, "matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 3,4,5,1]})"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  expect_vec((*loaded)->triangles.at(0).positions[0], {3, 4, 5}, "translated origin");
}

TEST(ModelLoad, RefusedDocuments) {
  const std::string bytes = triangle_buffer().data;
  // Four vertices drawn as a strip, mode 5. Such a primitive is passed over and not converted, so
  // nothing is left to show.
  const std::string strip_only = primitive_document(
      Bytes{}.floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}).data, R"({"attributes": {"POSITION": 0}, "mode": 5})",
      R"({"buffer": 0, "byteLength": 48})",
      R"({"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3"})");
  const std::string no_scene = R"({"asset": {"version": "2.0"}, "nodes": [], "meshes": []})";
  const std::string external_bin = triangle_document(R"("uri": "triangle.bin", )", bytes.size());
  // Node 0 is its own child, so a walk without a limit would not end.
  const std::string loop = embedded_triangle(R"({"mesh": 0, "children": [0]})");
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"strip only", glb(strip_only, ""), "the model has no triangle meshes"},
      {"no scene", no_scene, "the model has no scene"},
      {"node reaches itself", loop, "the model's node tree is too large (or loops)"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(c.bytes), c.want) << c.name;

  // What follows the prefix is the loader's own wording, so the checks ask only for the prefix and
  // for some text after it.
  const std::string prefix = "not a usable glTF model: ";
  // In order: a buffer kept in a separate file, text that is not JSON, a container cut off after
  // five bytes, and a container that claims 200 bytes but carries 102.
  for (const std::string& bad : {external_bin, std::string("not json at all"), std::string("glTF\x02"),
                                 glb(triangle_document("", 200), bytes)}) {
    const std::string got = load_error(bad);
    EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
    EXPECT_GT(got.size(), prefix.size()) << "the loader's reason follows";
  }
}

// The loader reads a document's JSON by recursion; nesting that deep is
// refused before it starts, in a text document and in a binary container.
TEST(ModelLoad, DeeplyNestedJsonIsRefusedBeforeTheLoaderReadsIt) {
  const std::string bytes = triangle_buffer().data;
  // Gives arrays within arrays, as in [[[]]] for a depth of 3. They sit inside the document's own
  // object, so a depth of 100 makes 101 levels, still below the limit of 128.
  const auto nested = [](std::size_t depth) {
    return R"(, "extras": )" + std::string(depth, '[') + std::string(depth, ']');
  };
  const auto text_model = [&](std::size_t depth) {
    return triangle_document(R"("uri": ")" + data_uri(bytes) + R"(", )", bytes.size(), R"({"mesh": 0})",
                             R"(, "material": 0)", nested(depth));
  };
  const auto binary_model = [&](std::size_t depth) {
    return glb(triangle_document("", bytes.size(), R"({"mesh": 0})", R"(, "material": 0)", nested(depth)), bytes);
  };
  const std::string refused = "not a usable glTF model: its JSON nests more than 128 levels deep";
  // Brackets inside a string are text, not nesting.
  const std::string in_text = triangle_document(R"("uri": ")" + data_uri(bytes) + R"(", )", bytes.size(),
                                                R"({"mesh": 0, "name": ")" + std::string(1000, '[') + R"("})");
  struct Case {
    const char* what;
    std::string model;
    std::string want;
  };
  // A recursive reader given 100,000 levels could exhaust the stack and end the whole test run, so
  // the refusal must come first. The 1000 brackets in the node's name exceed 128 as well, and load
  // only if quoted text is left out of the count.
  const Case cases[] = {
      {"text, 100 deep", text_model(100), "(loaded)"},
      {"text, 100,000 deep", text_model(100'000), refused},
      {"binary, 100 deep", binary_model(100), "(loaded)"},
      {"binary, 100,000 deep", binary_model(100'000), refused},
      {"brackets in a string", in_text, "(loaded)"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(c.model), c.want) << c.what;
}

TEST(ModelLoad, FirstSceneIsUsedWithoutADefault) {
  const std::string bytes = Bytes{}.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}).data;
  const std::string doc = R"({"asset": {"version": "2.0"}, "scenes": [{"nodes": [0]}, {"nodes": [1]}],
  "nodes": [{"mesh": 0}, {"mesh": 0, "translation": [0, 100, 0]}],
  "meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}],
  "buffers": [{"uri": ")" + data_uri(bytes) + R"(", "byteLength": 36}],
  "bufferViews": [{"buffer": 0, "byteLength": 36}],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"}]})";
  auto loaded = Model::load(doc);
  ASSERT_TRUE(loaded) << loaded.error().message;
  // One triangle, so the two scenes are not merged. Without indices the three vertices are taken
  // in order.
  ASSERT_EQ((*loaded)->triangles.size(), 1u);
  // The second scene's node is moved by 100 in y, so a zero here means that the first scene was
  // used.
  EXPECT_EQ((*loaded)->triangles[0].positions[0].y, 0.0f);
  EXPECT_FALSE((*loaded)->triangles[0].normals);
  EXPECT_FALSE((*loaded)->triangles[0].uvs);
  EXPECT_EQ((*loaded)->triangles[0].material, (*loaded)->materials.size() - 1) << "default material";
}

// Four positions; the index list decides which triangles come out.
std::string indexed_quad(std::initializer_list<std::uint8_t> indices, const std::string& normals_accessor = "") {
  // Positions fill bytes 0 to 47 and the two normals 48 to 71. The indices come last, at 72, so a
  // list of any length moves nothing else.
  Bytes b;
  b.floats({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0});
  b.floats({0, 0, 1, 0, 0, 1});  // only two normals
  const std::size_t index_offset = b.data.size();
  b.ints<std::uint8_t>(indices);
  // Only whether normals_accessor is empty matters. The accessor for the normals is in the
  // document either way; the attribute makes the primitive use it.
  const std::string attributes = normals_accessor.empty() ? R"({"POSITION": 0})" : R"({"POSITION": 0, "NORMAL": 2})";
  return primitive_document(
      b.data, R"({"attributes": )" + attributes + R"(, "indices": 1})",
      R"({"buffer": 0, "byteLength": 48}, {"buffer": 0, "byteOffset": )" + std::to_string(index_offset) +
          R"(, "byteLength": )" + std::to_string(indices.size()) + R"(}, {"buffer": 0, "byteOffset": 48, "byteLength": 24})",
      R"({"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3"},
         {"bufferView": 1, "componentType": 5121, "count": )" +
          std::to_string(indices.size()) + R"(, "type": "SCALAR"},
         {"bufferView": 2, "componentType": 5126, "count": 2, "type": "VEC3"})");
}

TEST(ModelLoad, IndicesAreTakenThreeAtATimeAndOutOfRangeTriplesSkipped) {
  struct Case {
    const char* name;
    std::string doc;
    std::size_t triangles;
  };
  // The seventh index has no partners and is dropped. In the second list the triple 1, 4, 2 names
  // vertex 4, but the quad has only 0 to 3, so two of three triples remain.
  const Case cases[] = {
      {"seven indices make two triangles", indexed_quad({0, 1, 2, 1, 3, 2, 0}), 2},
      {"a triple past the last vertex is skipped", indexed_quad({0, 1, 2, 1, 4, 2, 1, 3, 2}), 2},
  };
  for (const Case& c : cases) {
    auto loaded = Model::load(c.doc);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
    EXPECT_EQ((*loaded)->triangles.size(), c.triangles) << c.name;
  }
  auto kept = Model::load(indexed_quad({0, 1, 2, 1, 4, 2, 1, 3, 2}));
  // Triangle 1 is now the triple 1, 3, 2, whose second corner is vertex 3 at (1, 1, 0). Reading
  // goes on after a bad triple.
  expect_vec(kept.value()->triangles[1].positions[1], {1, 1, 0}, "the triple after the skipped one");
}

TEST(ModelLoad, FewerNormalsThanPositionsDropsThemForThePrimitive) {
  // Two normals serve four positions, so corner 2 has none. The triangle itself is kept.
  auto loaded = Model::load(indexed_quad({0, 1, 2}, "normals"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_FALSE((*loaded)->triangles.at(0).normals);
}

// Accessors and views that reach past their data make a primitive
// unreadable; it is skipped, never read out of bounds.
TEST(ModelLoad, AccessorsOutsideTheirDataAreNotRead) {
  const std::string bytes = Bytes{}.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}).data;
  const std::string position = R"({"attributes": {"POSITION": 0}})";
  struct Case {
    const char* name;
    std::string views;
    std::string accessors;
    std::string primitive;
  };
  const std::string fine_view = R"({"buffer": 0, "byteLength": 36})";
  // The buffer holds exactly three positions of 12 bytes. A count of 4 needs 48 bytes, an offset
  // of 4 moves the end to 40, and a stride of 16 puts the third vertex at 32 to 44. The huge count
  // is 2 to the 62nd; times 12 it wraps to 0 in 64 bits, so a check that multiplies first would
  // take it as fitting. The rows with a wrong component type or VEC2 do fit, at 36 and 32 bytes,
  // so only their type can cause the refusal.
  const Case cases[] = {
      {"count past the view", fine_view, R"({"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC3"})", position},
      {"offset past the view", fine_view,
       R"({"bufferView": 0, "byteOffset": 4, "componentType": 5126, "count": 3, "type": "VEC3"})", position},
      {"view past the buffer", R"({"buffer": 0, "byteOffset": 4, "byteLength": 36})",
       R"({"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"})", position},
      {"view of a missing buffer", R"({"buffer": 3, "byteLength": 36})",
       R"({"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"})", position},
      {"stride past the view", R"({"buffer": 0, "byteLength": 36, "byteStride": 16})",
       R"({"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"})", position},
      {"huge count", fine_view,
       R"({"bufferView": 0, "componentType": 5126, "count": 4611686018427387904, "type": "VEC3"})", position},
      {"positions not float", fine_view, R"({"bufferView": 0, "componentType": 5125, "count": 3, "type": "VEC3"})",
       position},
      {"positions not VEC3", fine_view, R"({"bufferView": 0, "componentType": 5126, "count": 4, "type": "VEC2"})",
       position},
      {"missing accessor", fine_view, R"({"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"})",
       R"({"attributes": {"POSITION": 7}})"},
  };
  // The bad primitive is the only one, so skipping it shows up as a model without triangles.
  for (const Case& c : cases) {
    EXPECT_EQ(load_error(primitive_document(bytes, c.primitive, c.views, c.accessors)), "the model has no triangle meshes")
        << c.name;
  }
}

TEST(ModelLoad, UnreadableIndicesOrCoordinatesAreHandledPerReader) {
  // Positions take bytes 0 to 35, four u16 indices 36 to 43 and three u16 uv pairs 44 to 55,
  // matching the three views. The fourth index is filler that starts the uvs on a multiple of 4.
  Bytes b;
  b.floats({0, 0, 0, 1, 0, 0, 0, 1, 0});
  b.ints<std::uint16_t>({0, 1, 2, 0});
  b.ints<std::uint16_t>({0, 0, 65535, 0, 0, 65535});
  const std::string views =
      R"({"buffer": 0, "byteLength": 36}, {"buffer": 0, "byteOffset": 36, "byteLength": 8}, {"buffer": 0, "byteOffset": 44, "byteLength": 12})";
  const std::string positions = R"({"bufferView": 0, "componentType": 5126, "count": 3, "type": "VEC3"})";
  // Indices that reach past their view yield no triangle.
  EXPECT_EQ(load_error(primitive_document(
                b.data, R"({"attributes": {"POSITION": 0}, "indices": 1})", views,
                positions + R"(, {"bufferView": 1, "componentType": 5123, "count": 9, "type": "SCALAR"})")),
            "the model has no triangle meshes");
  // Float indices do not qualify: the primitive is skipped.
  EXPECT_EQ(load_error(primitive_document(
                b.data, R"({"attributes": {"POSITION": 0}, "indices": 1})", views,
                positions + R"(, {"bufferView": 1, "componentType": 5126, "count": 2, "type": "SCALAR"})")),
            "the model has no triangle meshes");
  // Normalised unsigned short coordinates become 0..1.
  auto loaded = Model::load(primitive_document(
      b.data, R"({"attributes": {"POSITION": 0, "TEXCOORD_0": 1}, "indices": 2})", views,
      positions + R"(, {"bufferView": 2, "componentType": 5123, "normalized": true, "count": 3, "type": "VEC2"},
                     {"bufferView": 1, "componentType": 5123, "count": 3, "type": "SCALAR"})"));
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_TRUE((*loaded)->triangles.at(0).uvs);
  // 65535 / 65535 is exactly 1, so no tolerance is needed.
  EXPECT_EQ((*(*loaded)->triangles[0].uvs)[1], (Uv{1, 0}));
  EXPECT_EQ((*(*loaded)->triangles[0].uvs)[2], (Uv{0, 1}));
}

TEST(ModelLoad, TooManyTrianglesIsRefused) {
  // One vertex named over and over: 400001 triangles from one byte index list.
  const std::size_t count = (kMaxTriangles + 1) * 3;
  // One vertex of 12 bytes, then 1200003 zero bytes, each an index that names vertex 0. The
  // triangles have no area, yet they count toward the limit.
  Bytes b;
  b.floats({0, 0, 0});
  b.raw(std::string(count, '\0'));
  const std::string json = R"({"asset": {"version": "2.0"}, "scenes": [{"nodes": [0]}], "nodes": [{"mesh": 0}],
  "meshes": [{"primitives": [{"attributes": {"POSITION": 0}, "indices": 1}]}],
  "buffers": [{"byteLength": )" + std::to_string(b.data.size()) + R"(}],
  "bufferViews": [{"buffer": 0, "byteLength": 12}, {"buffer": 0, "byteOffset": 12, "byteLength": )" +
                           std::to_string(count) + R"(}],
  "accessors": [{"bufferView": 0, "componentType": 5126, "count": 1, "type": "VEC3"},
                {"bufferView": 1, "componentType": 5121, "count": )" + std::to_string(count) +
                           R"(, "type": "SCALAR"}]})";
  EXPECT_EQ(load_error(glb(json, b.data)), "the model has over 400000 triangles");
}

// ---- materials and images ----

TEST(ModelMaterials, ConvertedFromTheDocumentWithTheDefaultLast) {
  const std::string bytes = triangle_buffer().data;
  const std::string extra = R"(, "materials": [
    {"pbrMetallicRoughness": {"baseColorFactor": [1, 0.5, 0, 0.25], "roughnessFactor": 0.01, "metallicFactor": 2}},
    {"alphaMode": "BLEND", "doubleSided": true,
     "pbrMetallicRoughness": {"baseColorFactor": [0.2, 0.2, 0.2, 0.25], "roughnessFactor": 0.4, "metallicFactor": 0.5}},
    {"pbrMetallicRoughness": {"baseColorFactor": [0, 0, 0.01, 1]}, "emissiveFactor": [0, 1, 0],
     "extensions": {"KHR_materials_emissive_strength": {"emissiveStrength": 3},
                    "KHR_materials_transmission": {"transmissionFactor": 0.7},
                    "KHR_materials_ior": {"ior": 1.33}}},
    {"pbrMetallicRoughness": {"baseColorFactor": [0.001, 0, 0, 1]}, "emissiveFactor": [0.5, 0, 0]}])";
  std::string doc = triangle_document(R"("uri": ")" + data_uri(bytes) + R"(", )", bytes.size());
  // Replace the single material of the triangle document with the list above.
  const auto at = doc.find(R"("materials": [)");
  // The search finds the four characters that close the old list, and adding 4 takes them into the
  // erased range. Left in place, the old list would give the object two materials members.
  const auto end = doc.find("}}],", at) + 4;
  doc.erase(at, end - at);
  doc.insert(doc.rfind('}'), extra);
  auto loaded = Model::load(doc);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const auto& ms = (*loaded)->materials;
  ASSERT_EQ(ms.size(), 5u);

  EXPECT_EQ(ms[0].color, 0xffbc00u) << "linear 0.5 is sRGB 188";
  // The factor's alpha of 0.25 does not count, since this material does not ask for blending; the
  // next one does and keeps its 0.25.
  EXPECT_FLOAT_EQ(ms[0].alpha, 1.0f) << "opaque unless blended";
  // 0.01 is raised to 0.02, and below a metallic factor of 2 is cut to 1.
  EXPECT_FLOAT_EQ(ms[0].material.roughness, 0.02f);
  EXPECT_FLOAT_EQ(ms[0].material.metal, 1.0f);
  EXPECT_FLOAT_EQ(ms[0].material.glow, 0.0f);
  EXPECT_FALSE(ms[0].double_sided);

  EXPECT_FLOAT_EQ(ms[1].alpha, 0.25f);
  EXPECT_TRUE(ms[1].double_sided);
  // Linear 0.2 is about 0.4845 in sRGB; times 255 that is 123.6, which rounds to 124, or 7c.
  EXPECT_EQ(ms[1].color, 0x7c7c7cu);
  EXPECT_FLOAT_EQ(ms[1].material.metal, 0.5f);

  EXPECT_FLOAT_EQ(ms[2].material.glow, 6.0f) << "2 x strength 3 x channel 1";
  EXPECT_FLOAT_EQ(ms[2].material.glass, 0.7f);
  EXPECT_FLOAT_EQ(ms[2].material.ior, 1.33f);
  EXPECT_EQ(ms[2].color, 0x00ff00u) << "a glowing dark material shows its emission";

  // Without the strength extension the strength counts as 1, so the glow is 2 x 1 x 0.5.
  EXPECT_FLOAT_EQ(ms[3].material.glow, 1.0f);
  EXPECT_EQ(ms[3].color, 0xbc0000u);

  const ModelMaterial& fallback = ms[4];
  EXPECT_FALSE(fallback.texture);
  EXPECT_EQ(fallback.color, 0xccccccu);
  EXPECT_FLOAT_EQ(fallback.alpha, 1.0f);
  EXPECT_FALSE(fallback.double_sided);
  EXPECT_FLOAT_EQ(fallback.material.roughness, 0.55f);
  EXPECT_FLOAT_EQ(fallback.material.ior, 1.5f);
  EXPECT_FLOAT_EQ(fallback.material.glow, 0.0f);
}

TEST(ModelImages, BufferViewAndDataUriImagesKeepTheirEncodedBytes) {
  // A PNG signature followed by plain words. No decoder could read it as a picture, so equal bytes
  // at the end show that loading keeps the encoded data as it is.
  const std::string png_like = "\x89PNG\r\n\x1a\n-image-in-view";
  const std::string uri_image = "\x89PNG\r\n\x1a\n-image-by-uri";
  Bytes b = triangle_buffer();
  b.raw(std::string(2, '\0'));  // align the image view
  const std::size_t image_offset = b.data.size();
  b.raw(png_like);
  // Built once all bytes are in b, since the document states the final length.
  std::string json = triangle_document("", b.data.size(), R"({"mesh": 0})", R"(, "material": 0)",
                                       R"(, "textures": [{"source": 1}],
    "images": [{"bufferView": 2, "mimeType": "image/png"},
               {"uri": "data:image/png;base64,)" + base64(uri_image) + R"("},
               {"uri": "elsewhere.png"},
               {"bufferView": 3, "mimeType": "image/png"}])");
  // The image's own view, and one that reaches past the buffer.
  const std::string views_end = R"({"buffer": 0, "byteOffset": 96, "byteLength": 6})";
  // The searched text must match the last view in triangle_document letter for letter. It is put
  // back in front of two new entries, which become views 2 and 3; the latter runs from 100 to
  // 4100, past the buffer's end.
  json.replace(json.find(views_end), views_end.size(),
               std::string(views_end) + R"(, {"buffer": 0, "byteOffset": )" + std::to_string(image_offset) +
                   R"(, "byteLength": )" + std::to_string(png_like.size()) +
                   R"(}, {"buffer": 0, "byteOffset": 100, "byteLength": 4000})");
  // The material points at texture 0, whose source is image 1.
  json.replace(json.find(R"("roughnessFactor")"), 0, R"("baseColorTexture": {"index": 0}, )");
  auto loaded = Model::load(glb(json, b.data));
  ASSERT_TRUE(loaded) << loaded.error().message;
  const Model& m = **loaded;
  // Images that cannot be read keep their place as empty entries, so the indexes of the others do
  // not shift.
  ASSERT_EQ(m.images.size(), 4u);
  EXPECT_EQ(*m.images[0], png_like);
  EXPECT_EQ(*m.images[1], uri_image);
  EXPECT_EQ(*m.images[2], "") << "an image named by a file is not read";
  EXPECT_EQ(*m.images[3], "") << "an image whose view leaves its buffer is empty";
  // The material stores the image index, 1, and not the texture index, 0; the two differ here, so
  // mixing them up would fail.
  EXPECT_EQ(m.materials[0].texture, std::optional<std::uint32_t>{1});
}

}  // namespace
}  // namespace tavik::visual::model

#pragma once
// Scene builders beyond the plain solids: the sphere, glTF models, the
// environment image, labels, sprites and the two guides (grid and axes).
//
// Each is called by the scene object's method table with the scene already
// borrowed. Arguments are absolute stack indices of the method's arguments
// after self; an index whose slot is nil or beyond the top counts as nil.
// Where a method takes a required options table the caller has checked that
// it is one; an optional options argument is a table or nil (the caller
// refuses any other kind). A failure is the script error of the call; what a
// builder added before failing stays in the scene.

#include "visual/error.hpp"

struct lua_State;

namespace tavik::visual::scene {

struct Scene;

// s:sphere(options)
VisualResult<void> build_sphere(lua_State* L, Scene& scene, int options);

// s:model(options)
VisualResult<void> build_model(lua_State* L, Scene& scene, int options);

// s:environment(options)
VisualResult<void> build_environment(lua_State* L, Scene& scene, int options);

// s:label(position, text, options) or s:label({at = ..., text = ..., ...})
VisualResult<void> build_label(lua_State* L, Scene& scene, int first, int second, int options);

// s:sprite(position, options) or s:sprite({at = {...}, ...})
VisualResult<void> build_sprite(lua_State* L, Scene& scene, int first, int options);

// s:grid(options)
VisualResult<void> build_grid(lua_State* L, Scene& scene, int options);

// s:axes(options)
VisualResult<void> build_axes(lua_State* L, Scene& scene, int options);

}  // namespace tavik::visual::scene

#include "visual/runtime.hpp"

#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/result.hpp"
#include "visual/draw.hpp"
#include "visual/luau.hpp"
#include "visual/luau_libs.hpp"
#include "visual/node.hpp"
#include "visual/scene.hpp"
#include "visual/ui.hpp"

namespace tavik::visual {

namespace {

// Instructions between two looks at the clock while a budget runs. Library
// calls whose work can grow look at the clock themselves, so this many
// instructions stay short.
constexpr int kHookInterval = 100;

constexpr std::string_view kMemoryText = "the script used more than 64 MB";

}  // namespace

struct Visual::State {
  lua_State* L = nullptr;
  // Bytes the state holds; the allocator refuses growth past kMemoryCap.
  std::size_t used = 0;
  bool refused = false;
  // When the running entry into script code must end (never outside such
  // an entry), and when all work on the visual must end.
  Deadline running;
  Deadline limit;
  std::vector<std::string> prints;
  std::vector<int> handlers;  // registry references
  int view = LUA_NOREF;
  int randomseed = LUA_NOREF;
  Assets assets;
  std::uint32_t seed = 0;

  // Fails with the limit's text once the limit has passed.
  VisualResult<void> in_time() const;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (L != nullptr) lua_close(L);
  }
};

namespace {

using State = Visual::State;

State& state_of(lua_State* L) { return **static_cast<State**>(lua_getextraspace(L)); }

void* allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* state = static_cast<State*>(ud);
  std::size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    state->used -= old;
    return nullptr;
  }
  if (nsize > old && state->used + (nsize - old) > kMemoryCap) {
    state->refused = true;
    return nullptr;
  }
  void* grown = std::realloc(ptr, nsize);
  if (grown == nullptr) {
    state->refused = true;
    return nullptr;
  }
  state->used = state->used - old + nsize;
  return grown;
}

void budget_hook(lua_State* L, lua_Debug*);

// Past the deadline this raises the budget text, and from then on the hook
// raises it again at every instruction, so a pcall in the script cannot
// swallow it.
int check_deadline(lua_State* L) {
  State& state = state_of(L);
  const std::string_view passed = state.running.passed_text();
  if (passed.empty()) return 0;
  lua_sethook(L, budget_hook, LUA_MASKCOUNT, 1);
  lua_pushlstring(L, passed.data(), passed.size());
  return lua_error(L);
}

void budget_hook(lua_State* L, lua_Debug*) { check_deadline(L); }

// Runs script code under a budget for the life of the object.
class Budget {
 public:
  Budget(State& state, std::chrono::milliseconds budget) : state_(state) {
    state_.refused = false;
    lua_sethook(state_.L, budget_hook, LUA_MASKCOUNT, kHookInterval);
    state_.running = Deadline::budget(budget, state_.limit);
  }
  ~Budget() { state_.running = Deadline{}; }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

 private:
  State& state_;
};

// Raises the state's memory error: an allocation of the whole cap can never
// fit beside what the state already holds.
int refuse_memory(lua_State* L) {
  lua_newuserdatauv(L, kMemoryCap, 0);
  return 0;
}

// Kept lines live as long as the visual, so their bytes count toward its
// memory cap: a line that would pass it fails as any allocation would.
int print(lua_State* L) {
  State& state = state_of(L);
  int n = lua_gettop(L);
  if (state.prints.size() >= kMaxPrintLines) return 0;
  std::string line;
  bool over = false;
  for (int i = 1; i <= n && !over; ++i) {
    if (i > 1) line.push_back('\t');
    if (i == 1) {
      line = value_text(L, i);  // a long text is copied once
    } else {
      line += value_text(L, i);
    }
    over = state.used + line.size() > kMemoryCap;
  }
  if (over) {
    std::string().swap(line);
    return refuse_memory(L);
  }
  state.used += line.size();
  state.prints.push_back(std::move(line));
  return 0;
}

int static_view(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  return 1;
}

void push_ref(lua_State* L, int ref) { lua_rawgeti(L, LUA_REGISTRYINDEX, ref); }

void release(lua_State* L, std::vector<int>& refs) {
  for (int ref : refs) luaL_unref(L, LUA_REGISTRYINDEX, ref);
  refs.clear();
}

// Calls the kept math.randomseed with the visual's seed.
void reseed(lua_State* L) {
  State& state = state_of(L);
  push_ref(L, state.randomseed);
  lua_pushnumber(L, static_cast<lua_Number>(state.seed));
  lua_call(L, 1, 0);
}

// Step of the load that sets the state up before any script code runs:
// libraries, print, the ui table, the kept randomseed, then the sandbox.
int set_up(lua_State* L) {
  State& state = state_of(L);
  open_luau_libs(L);
  set_budget_check(L, check_deadline, &state.running);
  lua_pushcfunction(L, print);
  lua_setglobal(L, "print");
  lua_pushcfunction(L, ui::open_ui);
  lua_call(L, 0, 1);
  lua_setglobal(L, "ui");
  lua_getglobal(L, "math");
  lua_getfield(L, -1, "randomseed");
  state.randomseed = luaL_ref(L, LUA_REGISTRYINDEX);
  lua_pop(L, 1);

  // Every table a global holds becomes read-only, then the globals
  // themselves; the script's own globals go to a fresh table that falls
  // back to them.
  lua_pushglobaltable(L);
  int globals = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, globals) != 0) {
    if (lua_istable(L, -1) && !lua_rawequal(L, -1, globals)) freeze_table(L, -1);
    lua_pop(L, 1);
  }
  freeze_table(L, globals);
  lua_newtable(L);
  lua_newtable(L);
  lua_pushvalue(L, globals);
  lua_setfield(L, -2, "__index");
  lua_setmetatable(L, -2);
  set_script_env(L, -1);
  return 0;
}

// Loads the translated script (on top) as the chunk "=visual" with the
// script's environment, then runs it with the seed set.
int run_script(lua_State* L) {
  std::size_t len = 0;
  const char* text = lua_tolstring(L, 1, &len);
  int loaded = luaL_loadbufferx(L, text, len, "=visual", "t");
  // Compiling runs outside the instruction hook.
  check_deadline(L);
  if (loaded != LUA_OK) return lua_error(L);
  push_script_env(L);
  if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
  reseed(L);
  lua_call(L, 0, 1);
  return 1;
}

std::string message_at(lua_State* L, int idx) {
  if (lua_type(L, idx) == LUA_TSTRING || lua_type(L, idx) == LUA_TNUMBER) {
    std::size_t len = 0;
    const char* text = lua_tolstring(L, idx, &len);
    return std::string(text, len);
  }
  return std::string("(error object is a ") + type_name(L, idx) + " value)";
}

// Runs `body` with `job` as its only argument under the message handler;
// leaves `nresults` results or returns the error text.
VisualResult<void> enter(lua_State* L, lua_CFunction body, void* job, int nresults) {
  lua_pushcfunction(L, body);
  lua_pushlightuserdata(L, job);
  return protected_call(L, 1, nresults);
}

struct ReadJob {
  node::ViewWalk walk;
  std::optional<VisualResult<node::Node>> result;
};

// The value to read is at 1 under the job.
int read_tree(lua_State* L) {
  auto* job = static_cast<ReadJob*>(lua_touserdata(L, 1));
  job->result.emplace(node::read_view(L, 2, job->walk));
  return 0;
}

struct CanvasJob {
  int ref = LUA_NOREF;
  draw::Graphics graphics;
  float width = 0;
  float height = 0;
  double time = 0;
  std::optional<VisualResult<draw::Graphics>> result;
};

int canvas_entry(lua_State* L) {
  auto* job = static_cast<CanvasJob*>(lua_touserdata(L, 1));
  reseed(L);
  draw::push_graphics(L, std::move(job->graphics));
  int object = lua_gettop(L);
  push_ref(L, job->ref);
  lua_pushvalue(L, object);
  lua_pushnumber(L, job->width);
  lua_pushnumber(L, job->height);
  lua_pushnumber(L, job->time);
  lua_call(L, 4, 0);
  job->result.emplace(draw::take_graphics(L, object));
  return 0;
}

struct SceneJob {
  int ref = LUA_NOREF;
  const Assets* assets = nullptr;
  double time = 0;
  std::optional<VisualResult<scene::Scene>> result;
};

int scene_entry(lua_State* L) {
  auto* job = static_cast<SceneJob*>(lua_touserdata(L, 1));
  reseed(L);
  scene::push_scene(L, scene::Scene::with_assets(*job->assets, job->time));
  int object = lua_gettop(L);
  push_ref(L, job->ref);
  lua_pushvalue(L, object);
  lua_pushnumber(L, job->time);
  lua_call(L, 2, 0);
  job->result.emplace(scene::take_scene(L, object));
  return 0;
}

struct CallJob {
  int ref = LUA_NOREF;
  const HandlerArg* arg = nullptr;
};

int call_entry(lua_State* L) {
  auto* job = static_cast<CallJob*>(lua_touserdata(L, 1));
  reseed(L);
  push_ref(L, job->ref);
  int nargs = 0;
  if (auto* text = std::get_if<TextArg>(job->arg)) {
    lua_pushlstring(L, text->text.data(), text->text.size());
    nargs = 1;
  } else if (auto* point = std::get_if<PointArg>(job->arg)) {
    lua_pushnumber(L, point->x);
    lua_pushnumber(L, point->y);
    nargs = 2;
  } else if (auto* flag = std::get_if<BoolArg>(job->arg)) {
    lua_pushboolean(L, flag->value);
    nargs = 1;
  } else if (auto* number = std::get_if<NumberArg>(job->arg)) {
    lua_pushnumber(L, number->value);
    nargs = 1;
  }
  lua_call(L, nargs, 0);
  return 0;
}

int view_entry(lua_State* L) {
  State& state = state_of(L);
  reseed(L);
  push_ref(L, state.view);
  lua_call(L, 0, 1);
  return 1;
}

}  // namespace

// ---- errors --------------------------------------------------------------

std::string error_text(lua_State* L, int status) {
  if (status == LUA_ERRMEM) return std::string(kMemoryText);
  if (status == LUA_ERRERR && state_of(L).refused) return std::string(kMemoryText);
  return message_at(L, -1);
}

int script_message_handler(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return 1;
  lua_Debug ar;
  if (lua_getstack(L, 1, &ar) == 0 || lua_getinfo(L, "Sf", &ar) == 0) return 1;
  lua_CFunction raiser = lua_tocfunction(L, -1);
  lua_pop(L, 1);
  if (std::strcmp(ar.what, "C") != 0) return 1;
  // The script's own error() places its message as the script asked.
  lua_getglobal(L, "error");
  bool own_error = raiser != nullptr && raiser == lua_tocfunction(L, -1);
  lua_pop(L, 1);
  if (own_error) return 1;
  std::size_t len = 0;
  const char* text = lua_tolstring(L, 1, &len);
  if (std::strncmp(text, "visual:", 7) == 0) return 1;
  if (std::string_view(text, len) == kBudgetText || std::string_view(text, len) == state_of(L).running.text) return 1;
  for (int level = 2; lua_getstack(L, level, &ar) != 0; ++level) {
    if (lua_getinfo(L, "Sl", &ar) == 0) break;
    if (std::strcmp(ar.source, "=visual") == 0 && ar.currentline > 0) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "visual:%d: ", ar.currentline);
      lua_pushstring(L, prefix);
      lua_pushvalue(L, 1);
      lua_concat(L, 2);
      return 1;
    }
  }
  return 1;
}

VisualResult<void> protected_call(lua_State* L, int nargs, int nresults) {
  int fn = lua_gettop(L) - nargs;
  lua_pushcfunction(L, script_message_handler);
  lua_insert(L, fn);
  int status = lua_pcall(L, nargs, nresults, fn);
  lua_remove(L, fn);
  if (status == LUA_OK) return {};
  std::string text = error_text(L, status);
  lua_pop(L, 1);
  return visual_error(std::move(text));
}

// ---- the visual ----------------------------------------------------------

Visual::Visual(std::unique_ptr<State> state) : state_(std::move(state)) {}
Visual::Visual(Visual&&) noexcept = default;
Visual& Visual::operator=(Visual&&) noexcept = default;
Visual::~Visual() = default;

VisualResult<Visual> Visual::load(std::string_view source, std::uint64_t seed, Deadline limit) {
  if (source.size() > kMaxScriptBytes) {
    return visual_error("the script is over " + std::to_string(kMaxScriptBytes / 1024) + " KB");
  }
  if (limit.passed()) return visual_error(std::string(limit.passed_text()));
  auto state = std::make_unique<State>();
  state->seed = static_cast<std::uint32_t>(seed & 0x7FFFFFFFu);
  state->limit = limit;
  lua_State* L = lua_newstate(allocate, state.get());
  if (L == nullptr) return visual_error(std::string(kMemoryText));
  state->L = L;
  *static_cast<State**>(lua_getextraspace(L)) = state.get();
  lua_sethook(L, budget_hook, LUA_MASKCOUNT, kHookInterval);

  lua_pushcfunction(L, set_up);
  TAVIK_TRY(protected_call(L, 0, 0));

  {
    // Translating and compiling count against the script's first budget.
    // As an expression first ("return " in front), else as a block; the
    // block's error is the one to report.
    Budget budget(*state, kEntryBudget);
    std::string expression = "return ";
    expression += source;
    VisualResult<std::string> translated = luau::translate(expression, "visual", state->running);
    if (!translated) {
      // A budget spent on the expression form is the failure, not the
      // expression's syntax.
      if (const std::string_view passed = state->running.passed_text(); !passed.empty())
        return visual_error(std::string(passed));
      translated = luau::translate(source, "visual", state->running);
    }
    if (!translated) return std::unexpected(translated.error());

    lua_pushcfunction(L, run_script);
    lua_pushlstring(L, translated->data(), translated->size());
    translated->clear();
    TAVIK_TRY(protected_call(L, 1, 1));
  }

  switch (lua_type(L, -1)) {
    case LUA_TNIL:
      lua_pop(L, 1);
      return visual_error(
          "the script must end with `return function() return ui.column { ... } end` (or return a node)");
    case LUA_TTABLE:
      lua_pushcclosure(L, static_view, 1);
      break;
    case LUA_TFUNCTION:
      break;
    default: {
      std::string text = std::string("the script returned a ") + type_name(L, -1) +
                         "; return a view function or a ui node";
      lua_pop(L, 1);
      return visual_error(std::move(text));
    }
  }
  state->view = luaL_ref(L, LUA_REGISTRYINDEX);
  return Visual(std::move(state));
}

Visual Visual::with_assets(Assets assets) && {
  state_->assets = std::move(assets);
  return std::move(*this);
}

VisualResult<void> Visual::State::in_time() const {
  if (limit.passed()) return visual_error(std::string(limit.passed_text()));
  return {};
}

VisualResult<node::Node> Visual::render() {
  TAVIK_TRY(state_->in_time());
  lua_State* L = state_->L;
  {
    Budget budget(*state_, kEntryBudget);
    TAVIK_TRY(enter(L, view_entry, nullptr, 1));
  }
  ReadJob job;
  VisualResult<void> read;
  {
    Budget budget(*state_, kEntryBudget);
    lua_pushcfunction(L, read_tree);
    lua_pushlightuserdata(L, &job);
    lua_rotate(L, -3, 2);  // read_tree, job, value
    read = protected_call(L, 2, 0);
  }
  if (!read || !job.result || !*job.result) {
    release(L, job.walk.handlers);
    if (!read) return std::unexpected(read.error());
    if (!job.result) return visual_error("the view could not be read");
    return std::unexpected(job.result->error());
  }
  release(L, state_->handlers);
  state_->handlers = std::move(job.walk.handlers);
  return std::move(**job.result);
}

VisualResult<void> Visual::call(std::uint32_t handler, HandlerArg arg) {
  if (handler >= state_->handlers.size()) return visual_error("stale handler");
  TAVIK_TRY(state_->in_time());
  CallJob job{state_->handlers[handler], &arg};
  Budget budget(*state_, kEntryBudget);
  return enter(state_->L, call_entry, &job, 0);
}

VisualResult<std::vector<draw::DrawCmd>> Visual::draw_canvas_traced(
    std::uint32_t handler, std::optional<draw::Pointer> pointer, float width, float height,
    double time) const {
  if (handler >= state_->handlers.size()) return visual_error("stale handler");
  TAVIK_TRY(state_->in_time());
  CanvasJob job;
  job.ref = state_->handlers[handler];
  job.graphics = draw::Graphics::create(width, height, pointer, time);
  job.width = width;
  job.height = height;
  job.time = time;
  {
    Budget budget(*state_, kDrawBudget);
    TAVIK_TRY(enter(state_->L, canvas_entry, &job, 0));
  }
  if (!job.result) return visual_error("the canvas could not be taken back");
  if (!*job.result) return std::unexpected(job.result->error());
  return std::move((*job.result)->commands);
}

VisualResult<scene::Scene> Visual::draw_scene(std::uint32_t handler, double time) const {
  if (handler >= state_->handlers.size()) return visual_error("stale handler");
  TAVIK_TRY(state_->in_time());
  SceneJob job;
  job.ref = state_->handlers[handler];
  job.assets = &state_->assets;
  job.time = time;
  {
    Budget budget(*state_, kDrawBudget);
    TAVIK_TRY(enter(state_->L, scene_entry, &job, 0));
  }
  if (!job.result) return visual_error("the scene could not be taken back");
  if (!*job.result) return std::unexpected(job.result->error());
  return std::move(**job.result);
}

const std::vector<std::string>& Visual::prints() const { return state_->prints; }
const Assets& Visual::assets() const { return state_->assets; }
std::uint32_t Visual::seed() const { return state_->seed; }
std::size_t Visual::handler_count() const { return state_->handlers.size(); }
lua_State* Visual::state() const { return state_->L; }

}  // namespace tavik::visual

#pragma once
// Turning a tool body, a free function over one argument record, into what
// the tool set runs for a call: the call's arguments are read into the
// body's record first, and a record that does not read ends the call with
// the reader's text ("invalid arguments: ...") before the body runs, so
// nothing is asked of the engine.
//
//   rpc::Task<TavikResult<json::Value>> get_chat(Tavik tavik, proto::ChatArgs args);
//   ToolHandler::Run run = tool_body<&get_chat>();
//
// A body acts through the whole tool set (`Tools&`) or only its engine client
// (`Tavik`), takes one argument record, the untouched arguments
// (`json::Value`), or nothing (the arguments are never looked at), and
// answers a `TavikResult<json::Value>` (a failure shows as its message and
// causes joined by ": ") or a `ToolOutcome` (its failure text as it is).

#include <concepts>
#include <type_traits>
#include <utility>

#include "json/json.hpp"
#include "mcp/tavik.hpp"
#include "mcp/tools.hpp"
#include "proto/tool_arguments.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp {

namespace detail {

template <class F>
struct BodyShape;

template <class R, class Through>
struct BodyShape<rpc::Task<R> (*)(Through)> {
  using Via = std::remove_cvref_t<Through>;
  static constexpr bool takes_record = false;
  using Record = void;
};

template <class R, class Through, class Arg>
struct BodyShape<rpc::Task<R> (*)(Through, Arg)> {
  using Via = std::remove_cvref_t<Through>;
  static constexpr bool takes_record = true;
  using Record = std::remove_cvref_t<Arg>;
};

template <class Via>
decltype(auto) through(Tools& tools) {
  if constexpr (std::same_as<Via, Tools>) {
    return (tools);
  } else {
    static_assert(std::same_as<Via, Tavik>, "a tool body acts through Tools& or Tavik");
    return (tools.client());
  }
}

inline ToolOutcome outcome_of(ToolOutcome outcome) {
  return outcome;
}

inline ToolOutcome outcome_of(TavikResult<json::Value> result) {
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

template <auto Body>
rpc::Task<ToolOutcome> run_body(Tools& tools, json::Value arguments) {
  using Shape = BodyShape<decltype(Body)>;
  if constexpr (!Shape::takes_record) {
    auto task = Body(through<typename Shape::Via>(tools));
    auto result = co_await std::move(task);
    co_return outcome_of(std::move(result));
  } else if constexpr (std::same_as<typename Shape::Record, json::Value>) {
    auto task = Body(through<typename Shape::Via>(tools), std::move(arguments));
    auto result = co_await std::move(task);
    co_return outcome_of(std::move(result));
  } else {
    auto args = proto::read_tool_arguments<typename Shape::Record>(*arguments);
    if (!args) co_return std::unexpected(args.error().display());
    auto task = Body(through<typename Shape::Via>(tools), std::move(*args));
    auto result = co_await std::move(task);
    co_return outcome_of(std::move(result));
  }
}

}  // namespace detail

// What the tool set runs for a call of the tool whose body is `Body`.
template <auto Body>
rpc::Task<ToolOutcome> (*tool_body())(Tools&, json::Value) {
  return &detail::run_body<Body>;
}

}  // namespace tavik::mcp

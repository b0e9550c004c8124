// Terminal sessions: opening one in a chat's or a space's folder, its
// output, its input and size, closing it and asking whether a program runs.

#include "engine/assembly/services.hpp"
#include "engine/core/runtime.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "engine/repos/repos.hpp"
#include "engine/repos/run_folder.hpp"
#include "engine/terminals/terminals.hpp"
#include "engine/workspace/workspace_host.hpp"
#include "proto/terminal_params.hpp"

namespace tavik::engine {
namespace {

using rpc::RpcError;
using rpc::RpcResult;

// Registers the terminal requests and translates between their parameters and the terminals
// service, which keeps the sessions themselves. Opening gathers candidate folders from the
// request, the chat and the space, then resolves one and starts the terminal as a blocking job.
// Later requests find that terminal by its id. Output leaves through a stream that owns its feed,
// while writing, resizing and closing answer with a bare acknowledgement or the service's error.
struct Ok {
  bool ok = true;
  static constexpr auto json = json::record<Ok>("Ok", json::field<&Ok::ok>("ok"));
};

RpcResult<Ok> acknowledged(EngineResult<void> done) {
  if (!done) return std::unexpected(failed(done.error()));
  return Ok{};
}

// The folder of the space whose canvas `owner` names, when that space is
// on this device.
std::optional<std::string> canvas_folder(const Services& s, std::string_view owner) {
  // An owner that names no canvas, a failed lookup, a missing space and a space of another device
  // all give nullopt, so none of them fails the open; the space just offers no folder. The tests
  // on `space` must keep this order, since each one guards the dereference after it.
  auto space_id = proto::space_canvas_id(owner);
  if (!space_id) return std::nullopt;
  auto space = s.workspace->space(*space_id);
  if (!space || !*space || (*space)->device_id != s.device_id) return std::nullopt;
  return (*space)->path;
}

rpc::Task<RpcResult<TerminalInfo>> open_terminal(MethodCall call, proto::OpenTerminalParams p) {
  const Services& s = *call.services;
  // An error ends the request here, but an empty result does not: the terminal still opens,
  // without a chat's folder and without being bound to a chat.
  auto chat = chat_hosted_here(*s.workspace, p.chat_id);
  if (!chat) co_return std::unexpected(failed(chat.error()));
  const std::optional<std::string> space_folder = canvas_folder(s, p.chat_id);
  // The three views borrow from `p`, `chat` and `space_folder`, which live in this coroutine's
  // frame. None of those may be moved from or changed until the blocking job has finished.
  std::optional<std::string_view> chat_folder;
  if (*chat && (*chat)->cwd) chat_folder = *(*chat)->cwd;
  std::optional<std::string_view> given;
  if (p.cwd) given = *p.cwd;
  std::optional<std::string_view> space_given;
  if (space_folder) space_given = *space_folder;

  auto opened = co_await Runtime::current()->on_blocking(
      [&]() -> std::expected<TerminalInfo, std::string> {
        // For a canvas whose id matches no chat, in a request without `cwd`, the first two
        // candidates are empty and only the space's folder is set.
        auto folder = resolve_run_folder({given, chat_folder, space_given}, s.repos->scratch_dir());
        if (!folder) return std::unexpected(std::move(folder.error()));
        auto term = s.terminals->open(*folder, p.cols, p.rows);
        if (!term) return std::unexpected(term.error().display());
        return std::move(*term);
      });
  if (!opened) co_return std::unexpected(RpcError::failed(std::move(opened.error())));
  // The terminal stays open when binding it fails: the person can still use
  // or close it.
  if (*chat) {
    // Binding needs the id, so it comes before `opened` is moved into the reply.
    if (auto bound = s.terminals->associate_chat(opened->id, p.chat_id); !bound)
      co_return std::unexpected(failed(bound.error()));
  }
  co_return std::move(*opened);
}

// A terminal's events as the request's stream.
class TerminalStream final : public rpc::ItemStream {
 public:
  explicit TerminalStream(std::unique_ptr<TerminalFeed> feed) : feed_(std::move(feed)) {}
  rpc::Task<std::optional<json::Value>> next() override { return feed_->next(); }

 private:
  // Owned here, so the feed goes when the stream is destroyed.
  std::unique_ptr<TerminalFeed> feed_;
};

}  // namespace

void add_terminal_methods(MethodTable& table) {
  table.add({"OpenTerminal", {}, handler<proto::OpenTerminalParams>(open_terminal)});
  table.add({"SubscribeTerminal", {},
             handler<proto::SubscribeTerminalParams>(
                 [](MethodCall call, proto::SubscribeTerminalParams p) -> rpc::Task<RpcResult<rpc::RpcReply>> {
                   // The flag is passed inverted: `host_replies` true arrives as false.
                   auto feed = call.services->terminals->subscribe_viewer(p.terminal_id, p.after_seq, !p.host_replies);
                   if (!feed) co_return std::unexpected(failed(feed.error()));
                   co_return rpc::RpcReply::stream(std::make_unique<TerminalStream>(std::move(*feed)));
                 })});
  // Keystrokes and sizes of one terminal must reach it in the order sent.
  table.add({"WriteTerminal", {.lane_key = "terminalId"},
             handler<proto::WriteTerminalParams>(
                 [](MethodCall call, proto::WriteTerminalParams p) -> rpc::Task<RpcResult<Ok>> {
                   auto bytes = p.bytes();
                   if (!bytes) co_return std::unexpected(RpcError::bad_params(std::move(bytes.error())));
                   auto terminals = call.services->terminals;
                   // This branch must come first: the sequenced write below dereferences
                   // `client_id` and `input_seq`, and relies on `sequenced()` for both being set.
                   if (!p.sequenced()) co_return acknowledged(co_await terminals->write(p.terminal_id, std::move(*bytes)));
                   auto applied =
                       co_await terminals->write_sequenced(p.terminal_id, *p.client_id, *p.input_seq, std::move(*bytes));
                   // Only failure is looked at; the caller gets the same plain acknowledgement for
                   // every successful outcome.
                   if (!applied) co_return std::unexpected(failed(applied.error()));
                   co_return Ok{};
                 })});
  table.add({"ResizeTerminal", {.lane_key = "terminalId"},
             handler<proto::ResizeTerminalParams>(
                 [](MethodCall call, proto::ResizeTerminalParams p) -> rpc::Task<RpcResult<Ok>> {
                   co_return acknowledged(call.services->terminals->resize(p.terminal_id, p.cols, p.rows));
                 })});
  // No lane key is given, so this entry does not order a close against writes and sizes sent
  // earlier.
  table.add({"CloseTerminal", {},
             handler<proto::TerminalIdParams>([](MethodCall call, proto::TerminalIdParams p) -> rpc::Task<RpcResult<Ok>> {
               co_return acknowledged(call.services->terminals->close(p.terminal_id));
             })});
  table.add({"TerminalStatus", {},
             handler<proto::TerminalIdParams>(
                 [](MethodCall call, proto::TerminalIdParams p) -> rpc::Task<RpcResult<TerminalStatus>> {
                   auto status = call.services->terminals->status(p.terminal_id);
                   if (!status) co_return std::unexpected(failed(status.error()));
                   co_return *status;
                 })});
}

}  // namespace tavik::engine

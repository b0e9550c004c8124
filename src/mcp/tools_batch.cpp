#include "mcp/tools_batch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/notification.hpp"
#include "base/co_try.hpp"
#include "json/json.hpp"
#include "mcp/tools_create.hpp"
#include "mcp/tools_messaging.hpp"
#include "mcp/value_writing.hpp"
#include "proto/unicode.hpp"

namespace tavik::mcp {

namespace {

// The entries of one batch as its requests end. Shared by the requests, so
// that one still running after its batch's call was abandoned has somewhere
// to put its entry.
struct Gathered {
  std::mutex mutex;  // guards `entries` and `left`
  std::vector<std::optional<json::Value>> entries;
  std::size_t left = 0;
  async::WakeNotification all_done;
};

rpc::Task<void> run_one(std::shared_ptr<Gathered> gathered, std::size_t index, json::Value request,
                        BatchBody body) {
  TavikResult<json::Value> outcome = std::unexpected(TavikError::of("the request did not run"));
  try {
    auto running = body(std::move(request));
    outcome = co_await std::move(running);
  } catch (const std::exception& e) {
    outcome = std::unexpected(TavikError::of(std::string("the request stopped: ") + e.what()));
  }
  json::Value entry = batch_entry(index, outcome);
  bool last = false;
  {
    std::lock_guard lock(gathered->mutex);
    gathered->entries[index] = std::move(entry);
    last = --gathered->left == 0;
  }
  if (last) gathered->all_done.signal();
  co_return;
}

template <class Args>
TavikResult<Args> read_request(const json::Value& request) {
  auto args = proto::read_batch_request<Args>(request);
  // The failure may repeat a name the caller sent: escaped and bounded.
  if (!args)
    return std::unexpected(TavikError::of(
        proto::unicode::echoed_text(args.error().message, proto::ToolArgumentsError::kMessageChars)));
  return std::move(*args);
}

rpc::Task<TavikResult<json::Value>> create_one(Tools& tools, json::Value request) {
  TAVIK_CO_TRY(args, read_request<proto::CreateChatArgs>(request));
  auto creating = create_chat(tools, std::move(args));
  auto created = co_await std::move(creating);
  co_return created;
}

rpc::Task<TavikResult<json::Value>> send_one(Tools& tools, json::Value request) {
  TAVIK_CO_TRY(args, read_request<proto::SendArgs>(request));
  auto sending = send_message(tools, std::move(args));
  auto sent = co_await std::move(sending);
  co_return sent;
}

}  // namespace

json::Value batch_entry(std::size_t index, const TavikResult<json::Value>& outcome) {
  ObjectWriter o;
  o.write_member("index", static_cast<std::uint64_t>(index));
  o.write_member("isError", !outcome.has_value());
  if (outcome)
    o.write_member("result", *outcome);
  else
    o.write_member("error", outcome.error().display());
  return o.finish();
}

rpc::Task<TavikResult<json::Value>> run_batch(std::vector<json::Value> requests, BatchBody body) {
  if (requests.empty() || requests.size() > kMaxBatchRequests)
    co_return std::unexpected(
        TavikError::of("requests must contain between 1 and " + std::to_string(kMaxBatchRequests) + " items"));
  auto gathered = std::make_shared<Gathered>();
  gathered->entries.resize(requests.size());
  gathered->left = requests.size();
  auto ex = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    auto one = run_one(gathered, i, std::move(requests[i]), body);
    boost::asio::co_spawn(ex, std::move(one), boost::asio::detached);
  }
  // The requests act through the caller's tool set, so the call never ends
  // before they do: cancelled, it still waits for them, then reports the
  // cancellation.
  bool cancelled = false;
  for (;;) {
    {
      std::lock_guard lock(gathered->mutex);
      if (gathered->left == 0) break;
    }
    bool interrupted = false;
    try {
      co_await gathered->all_done.wait();
    } catch (const boost::system::system_error&) {
      interrupted = true;
    }
    if (interrupted) {
      cancelled = true;
      co_await boost::asio::this_coro::reset_cancellation_state();
    }
  }
  if (cancelled) co_return std::unexpected(TavikError::of("the batch was cancelled"));
  std::string text = "{\"results\":[";
  {
    std::lock_guard lock(gathered->mutex);
    for (std::size_t i = 0; i < gathered->entries.size(); ++i) {
      if (i) text += ',';
      text += json::to_text(**gathered->entries[i]);
    }
  }
  text += "]}";
  co_return json::parse_own(text);
}

rpc::Task<TavikResult<json::Value>> create_chats(Tools& tools, proto::BatchArgs args) {
  Tools* set = &tools;
  BatchBody body = [set](json::Value request) { return create_one(*set, std::move(request)); };
  auto running = run_batch(std::move(args.requests), std::move(body));
  auto results = co_await std::move(running);
  co_return results;
}

rpc::Task<TavikResult<json::Value>> send_messages(Tools& tools, proto::BatchArgs args) {
  Tools* set = &tools;
  BatchBody body = [set](json::Value request) { return send_one(*set, std::move(request)); };
  auto running = run_batch(std::move(args.requests), std::move(body));
  auto results = co_await std::move(running);
  co_return results;
}

}  // namespace tavik::mcp

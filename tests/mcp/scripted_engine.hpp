#pragma once
// An engine peer for the engine client's tests, served in memory: each
// method answers with a reply written in advance or with a stream of items
// written in advance (which then ends), and every call's params are kept.
// It stands for replies a real engine does not give (malformed lists,
// frames and windows) and lets a test see exactly what was sent.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "mcp/tavik.hpp"
#include "rpc/client.hpp"
#include "rpc/service.hpp"

namespace tavik::mcp::testing {

class ScriptedEngine : public rpc::RpcService {
 public:
  // `method` answers with the JSON text `reply`, or fails with `error` (the
  // engine's message kind) when `reply` is empty.
  void answer(std::string method, std::string reply, std::string error = {}) {
    std::lock_guard lock(mutex_);
    answers_[std::move(method)] = {std::move(reply), std::move(error)};
  }
  // `method` opens a stream of these JSON texts, then ends.
  void stream(std::string method, std::vector<std::string> items) {
    std::lock_guard lock(mutex_);
    streams_[std::move(method)] = std::move(items);
  }
  // Every call so far: the method and its params as compact text.
  std::vector<std::pair<std::string, std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  rpc::Task<rpc::HandleResult> handle(std::string method, json::Value params) override {
    std::vector<std::string> items;
    std::pair<std::string, std::string> answer;
    bool streams = false, answers = false;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(method, json::to_text(*params));
      if (auto s = streams_.find(method); s != streams_.end()) {
        items = s->second;
        streams = true;
      } else if (auto a = answers_.find(method); a != answers_.end()) {
        answer = a->second;
        answers = true;
      }
    }
    if (streams) co_return rpc::RpcReply::stream(std::make_unique<Items>(std::move(items)));
    if (!answers) co_return std::unexpected(rpc::RpcError::unknown_method(method));
    if (answer.first.empty()) co_return std::unexpected(rpc::RpcError::failed(answer.second));
    co_return rpc::RpcReply::single(*json::parse(answer.first));
  }

 private:
  struct Items : rpc::ItemStream {
    explicit Items(std::vector<std::string> items) : items(std::move(items)) {}
    rpc::Task<std::optional<json::Value>> next() override {
      if (at >= items.size()) co_return std::nullopt;
      co_return *json::parse(items[at++]);
    }
    std::vector<std::string> items;
    std::size_t at = 0;
  };

  std::mutex mutex_;  // guards the maps and the calls
  std::map<std::string, std::pair<std::string, std::string>> answers_;
  std::map<std::string, std::vector<std::string>> streams_;
  std::vector<std::pair<std::string, std::string>> calls_;
};

inline Tavik tavik_over(boost::asio::any_io_executor ex, std::shared_ptr<ScriptedEngine> engine) {
  return Tavik::with_client(rpc::memory_client(std::move(ex), std::move(engine)), Origin{});
}

}  // namespace tavik::mcp::testing

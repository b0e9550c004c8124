#include "proto/chat_runs.hpp"

#include <utility>

namespace tavik::proto {

RunRequest chat_run_request(std::string prompt, std::string cwd, const ChatConfig* config) {
  RunRequest request;
  request.prompt = std::move(prompt);
  request.cwd = std::move(cwd);
  if (config) {
    request.harness = config->harness;
    request.model = config->model;
    request.reasoning = config->reasoning;
    request.model_options = config->model_options;
    request.sandbox = config->sandbox;
    request.access = config->access;
    request.plan = config->plan;
  }
  return request;
}

}  // namespace tavik::proto

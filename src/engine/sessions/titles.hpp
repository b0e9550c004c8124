#pragma once
// Generates chat titles with a short agent run. This engine generates none
// yet: a generation asked for does nothing.

#include <memory>
#include <string>

#include "proto/entities.hpp"

namespace tavik::engine {

class HarnessRegistry;
class Repos;
class WorkspaceHost;

class TitleGenerator {
 public:
  static std::shared_ptr<TitleGenerator> create(std::shared_ptr<WorkspaceHost>, std::shared_ptr<HarnessRegistry>,
                                                std::shared_ptr<Repos>) {
    return std::shared_ptr<TitleGenerator>(new TitleGenerator());
  }

  // Starts generating the chat's title in the background unless one is
  // being generated for it already.
  void maybe_generate(const std::string& /*chat_id*/, proto::HarnessId /*harness*/, const std::string& /*prompt*/,
                      const std::string& /*cwd*/) {}

 private:
  TitleGenerator() = default;
};

}  // namespace tavik::engine

#pragma once
// Generates chat titles with a short agent run. This engine generates none.

#include <memory>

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

 private:
  TitleGenerator() = default;
};

}  // namespace tavik::engine

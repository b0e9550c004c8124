#pragma once
// The methods that list a device's harnesses, their models and its agent
// accounts: their declarations. The records are those of proto/agent.hpp.
//
// ListHarnesses answers the engine's descriptions, which are written only;
// a client reads each as the HarnessInfo within it (extra keys skipped).
#include <vector>

#include "proto/agent.hpp"
#include "proto/chat_params.hpp"
#include "proto/method.hpp"

namespace tavik::proto {

inline constexpr Method<NoParams, std::vector<HarnessDescription>> kListHarnesses{"ListHarnesses"};
inline constexpr Method<ListModelsParams, std::vector<Model>> kListModels{"ListModels"};
inline constexpr Method<NoParams, AgentAccountsSnapshot> kListAgentAccounts{"ListAgentAccounts"};

}  // namespace tavik::proto

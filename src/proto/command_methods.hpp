#pragma once
// The device commands agents run for their chats: the declarations of the
// methods that start and list them. Their records are those of
// proto/terminal_params.hpp. The replies are the engine's command records
// (a foreground command's result, or a background command's status and the
// list of them) and reach clients as JSON values.
#include "json/value.hpp"
#include "proto/method.hpp"
#include "proto/terminal_params.hpp"

namespace tavik::proto {

inline constexpr Method<RunCommandParams, json::Value> kRunCommand{"RunCommand"};
inline constexpr Method<CommandListParams, json::Value> kListBackgroundCommands{"ListBackgroundCommands"};

}  // namespace tavik::proto

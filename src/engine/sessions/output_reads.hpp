#pragma once
// The two reads behind the person's views of output that does not fit the
// transcript: a page of a tool call's stored output, from the run journal,
// and the captured output of a background item of a chat's live run. Both
// read files, so each does its reading as one job on the runtime's blocking
// pool and only waits for it; neither changes anything. The sessions engine
// hands them what it holds (its journal, the live run's background work).
//
//   auto page = co_await read_tool_output(blocking, journal, chat_id, tool_id, offset);
//   auto out = co_await read_background_output(blocking, run ? run->background : nullptr, item_id);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "engine/sessions/tool_output.hpp"
#include "harness/background.hpp"

namespace tavik::engine {

// A page of the tool call's output as `read` (tool_output) finds it in the
// journal of the chat's journal chat; a job that fails to run becomes the
// I/O variant, carrying the failure's text.
boost::asio::awaitable<std::expected<ToolOutputPage, ToolOutputError>> read_tool_output(
    boost::asio::any_io_executor blocking, std::shared_ptr<store::RunJournal> journal, std::string chat_id,
    std::string tool_id, std::uint64_t offset);

// The item's output from the live run's background work; none without a
// live run (`work` null, and no job is started), for an item the run does
// not list, and when the job fails.
boost::asio::awaitable<std::optional<harness::BackgroundOutput>> read_background_output(
    boost::asio::any_io_executor blocking, std::shared_ptr<harness::BackgroundWork> work, std::string item_id);

}  // namespace tavik::engine

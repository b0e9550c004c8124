/*
 * Runs two blocking reads away from the awaiting coroutine: each function hands one lambda to
 * Runtime::on_blocking_in and resumes with its result. The lambdas catch what the read throws and
 * turn it into a value, an Io error that carries the exception's text or an empty optional, so a
 * failed read reaches the caller as a result and not as an exception.
 */
#include "engine/sessions/output_reads.hpp"

#include <exception>
#include <utility>

#include "engine/core/runtime.hpp"

namespace tavik::engine {

namespace {

// The text of a job that threw instead of answering.
std::string failure_text(std::exception_ptr e) {
  try {
    // An exception_ptr gives no access to its message, so it is thrown again here to be caught by
    // type.
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "the read job failed";
  }
}

}  // namespace

boost::asio::awaitable<std::expected<ToolOutputPage, ToolOutputError>> read_tool_output(
    boost::asio::any_io_executor blocking, std::shared_ptr<store::RunJournal> journal, std::string chat_id,
    std::string tool_id, std::uint64_t offset) {
  using Result = std::expected<ToolOutputPage, ToolOutputError>;
  co_return co_await Runtime::on_blocking_in(
      std::move(blocking),
      // The job borrows this frame's copies, which outlive its await.
      [&]() -> Result {
        try {
          return read(*journal, chat_id, tool_id, offset);
        } catch (...) {
          ToolOutputError failed = ToolOutputError::of(ToolOutputError::Kind::Io);
          failed.cause = base::IoError{"read", "tool output", 0, failure_text(std::current_exception())};
          return std::unexpected(std::move(failed));
        }
      });
}

boost::asio::awaitable<std::optional<harness::BackgroundOutput>> read_background_output(
    boost::asio::any_io_executor blocking, std::shared_ptr<harness::BackgroundWork> work, std::string item_id) {
  // Must come before the job, since the lambda dereferences `work` without a check.
  if (!work) co_return std::nullopt;
  co_return co_await Runtime::on_blocking_in(
      std::move(blocking),
      [&]() -> std::optional<harness::BackgroundOutput> {
        try {
          return work->output(item_id);
        } catch (...) {
          return std::nullopt;
        }
      });
}

}  // namespace tavik::engine

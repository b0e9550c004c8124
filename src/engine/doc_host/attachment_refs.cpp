// The document host's side of attachment uploads: which queued items still
// wait for bytes that are uploading, the wait that retries their drains, and
// the rewriting of attachment references into this device's files.
//
// A queued message or command may name an upload that has not been
// committed yet ("pending://<upload id>/<name>"). Delivery holds it back
// until the store has the file; a commit wakes every drain, and a wait per
// chat retries every 30 seconds in case no commit comes through this engine.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "engine/doc_host/doc_host.hpp"
#include "engine/uploads/uploads.hpp"
#include "proto/unicode.hpp"
#include "store/docs_store.hpp"

namespace tavik::engine {

namespace asio = boost::asio;
namespace unicode = proto::unicode;

namespace {


std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto ch = unicode::decode(text, at);
    if (!unicode::is_white_space(ch.code)) break;
    at += ch.size;
  }
  return text.substr(at);
}

bool is_pending(std::string_view reference) { return reference.starts_with(uploads::kPendingPrefix); }

void add_unique(std::vector<std::string>& refs, std::string reference) {
  if (std::find(refs.begin(), refs.end(), reference) == refs.end()) refs.push_back(std::move(reference));
}

// The references of a message: its list first, then its text's lines.
std::vector<std::string> message_refs(const doc::QueuedMessage& message) {
  std::vector<std::string> refs = doc_host::pending_refs(message.attachments);
  for (auto& reference : doc_host::pending_line_refs(message.text)) add_unique(refs, std::move(reference));
  return refs;
}

std::vector<std::string> unresolved(const Uploads& store, std::vector<std::string> refs) {
  std::erase_if(refs, [&](const std::string& reference) { return store.resolve_pending(reference).has_value(); });
  return refs;
}

// This device's file for a reference: the committed upload of a pending
// one, the stored copy of another device's path otherwise.
std::optional<std::string> local_file(const Uploads& store, std::string_view reference) {
  return is_pending(reference) ? store.resolve_pending(reference) : store.local_copy(reference);
}

}  // namespace

namespace doc_host {

std::vector<std::string> pending_refs(const std::vector<std::string>& attachments) {
  std::vector<std::string> refs;
  for (const auto& reference : attachments)
    if (is_pending(reference)) refs.push_back(reference);
  return refs;
}

std::vector<std::string> pending_line_refs(std::string_view text) {
  std::vector<std::string> refs;
  for (;;) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_start(line);
    if (line.starts_with("- ")) {
      const std::string_view reference = unicode::trim(line.substr(2));
      if (is_pending(reference)) refs.emplace_back(reference);
    }
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return refs;
}

}  // namespace doc_host

std::vector<std::string> DocHost::missing_row_attachments(const doc::QueuedMessage& message) const {
  if (!deps_.uploads) return {};
  return unresolved(*deps_.uploads, message_refs(message));
}

std::vector<std::string> DocHost::missing_attachments(const doc::SessionCommandEntry& command) const {
  std::vector<std::string> refs;
  if (const auto* run = std::get_if<doc::SessionCommandPayload::Run>(&command.payload.value)) {
    refs = doc_host::pending_refs(run->request.attachments);
  } else if (const auto* steer = std::get_if<doc::SessionCommandPayload::Steer>(&command.payload.value)) {
    refs = doc_host::pending_line_refs(steer->prompt);
  }
  if (refs.empty() || !deps_.uploads) return {};
  return unresolved(*deps_.uploads, std::move(refs));
}

bool DocHost::awaits_attachments(ChatDocHandle& handle) const {
  for (const auto& command : handle.doc()->read_commands()) {
    if (command.status != doc::SessionCommandStatus::Pending) continue;
    // A command the ledger holds was taken already; an unreadable ledger
    // counts as not holding it.
    auto processed = deps_.chat_docs->store()->is_processed(command.id);
    if (processed && *processed) continue;
    if (!missing_attachments(command).empty()) return true;
  }
  const QueueList queue = handle.doc()->read_queue();
  return !queue.empty() && !missing_row_attachments(queue.front()).empty();
}

bool DocHost::attachment_wait_running(std::string_view chat_id) const {
  std::lock_guard lock(attachment_waits_mutex_);
  return attachment_waits_.contains(std::string(chat_id));
}

void DocHost::arm_attachment_wait(const std::shared_ptr<ChatDocHandle>& handle) {
  std::string chat_id = handle->chat_id();
  {
    std::lock_guard lock(attachment_waits_mutex_);
    if (!attachment_waits_.insert(chat_id).second) return;  // one wait per chat
  }
  spawn_background([weak_host = weak_from_this(), weak_handle = std::weak_ptr<ChatDocHandle>(handle),
                    chat_id = std::move(chat_id)] { return attachment_wait(weak_host, weak_handle, chat_id); });
}

DocHost::Task<void> DocHost::attachment_wait(std::weak_ptr<DocHost> weak_host,
                                             std::weak_ptr<ChatDocHandle> weak_handle, std::string chat_id) {
  // The handle is held only during a pass: an evicted document ends the
  // wait instead of being kept open by it. A shutdown ends the task at its
  // sleep, leaving the set as it is.
  std::chrono::milliseconds period{};
  if (auto host = weak_host.lock()) {
    period = host->deps_.attachment_wait_period;
  } else {
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    auto host = weak_host.lock();
    auto handle = weak_handle.lock();
    if (!host || !handle || !host->awaits_attachments(*handle)) break;
    co_await host->drain_command_kind(handle, false);
    co_await host->drain_queue(handle);
    if (!host->awaits_attachments(*handle)) break;
  }
  if (auto host = weak_host.lock()) {
    std::lock_guard lock(host->attachment_waits_mutex_);
    host->attachment_waits_.erase(chat_id);
  }
  co_return;
}

void DocHost::resolve_attachment_refs(std::string& text, std::vector<std::string>& attachments) const {
  if (!deps_.uploads) return;
  const Uploads& store = *deps_.uploads;
  for (auto& reference : attachments) {
    auto local = local_file(store, reference);
    if (!local) continue;
    text = uploads::rewrite_pending_ref(text, reference, *local);
    reference = std::move(*local);
  }
  for (const auto& reference : uploads::attachment_lines_in(text)) {
    if (auto local = local_file(store, reference)) text = uploads::rewrite_pending_ref(text, reference, *local);
  }
}

std::string DocHost::resolve_prompt_attachments(std::string_view prompt) const {
  std::string out(prompt);
  if (!deps_.uploads) return out;
  std::vector<std::string> refs = doc_host::pending_line_refs(prompt);
  for (auto& reference : uploads::attachment_lines_in(prompt)) add_unique(refs, std::move(reference));
  for (const auto& reference : refs) {
    if (auto local = local_file(*deps_.uploads, reference)) out = uploads::rewrite_pending_ref(out, reference, *local);
  }
  return out;
}

}  // namespace tavik::engine

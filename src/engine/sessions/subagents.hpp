#pragma once
// The subagents of one run as its driver shows them: a chip on the tool call
// that started each one in the parent's transcript, and, for a subagent that
// is a chat of its own, its transcript in its own document. Owned by the run
// driver (through its event applier) and used by nothing else, so not
// locked.
//
//   SubagentRouter router(chat, device, parent_doc, {open_doc, set_running_subagents});
//   if (router.route(sub, parent_parts, now)) arm the parent's commit;
//   router.flush();     // at the parent's commit
//   router.end_run();   // the run is over

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doc/parts.hpp"
#include "doc/schema.hpp"
#include "engine/core/error.hpp"
#include "engine/sessions/helpers.hpp"
#include "engine/sessions/subagent_sink.hpp"
#include "proto/agent.hpp"

namespace tavik::engine {

struct SubagentHooks {
  // Opens (or finds) the document of a subagent's chat.
  std::function<EngineResult<std::shared_ptr<const doc::SessionDoc>>(std::string_view doc_id)> open_doc;
  // The chat's number of running subagents changed.
  std::function<void(std::uint32_t count)> set_running_subagents;
};

class SubagentRouter {
 public:
  SubagentRouter(std::string chat_id, std::string device_id, std::shared_ptr<const doc::SessionDoc> parent_doc,
                 SubagentHooks hooks);
  ~SubagentRouter();
  SubagentRouter(SubagentRouter&&) noexcept;
  SubagentRouter& operator=(SubagentRouter&&) noexcept;

  // What routing an event changed that the parent's commit must write.
  struct Routed {
    bool parent_changed = false;  // the parent's parts
    bool sink_changed = false;    // a subagent's transcript
  };
  // Applies one published subagent event to the parent's open parts, the
  // parent's chips and the subagent's own transcript.
  Routed route(const proto::AgentEvent::Subagent& event, doc::TurnParts& parent_parts);

  // Writes what the live subagents produced since the last flush.
  void flush();
  // The run is over: every live subagent shows "failed" and its transcript
  // is closed.
  void end_run();
  // The tool call shows up in the parent: it may spawn a subagent with a
  // document after all.
  void forget_chip_only(std::string_view call_id) { chip_only_.erase(std::string(call_id)); }

  std::size_t live() const { return sinks_.size(); }
  // The parent's document from now on (none: chips are not written).
  void set_parent_doc(std::shared_ptr<const doc::SessionDoc> doc) { parent_doc_ = std::move(doc); }
  bool chip_only(std::string_view id) const { return chip_only_.contains(id); }
  bool ended(std::string_view id) const { return ended_.contains(id); }

 private:
  void set_chip(std::string_view id, std::optional<std::string> doc_id, std::string_view status);
  void publish_count();

  std::string chat_id_;
  std::string device_id_;
  std::shared_ptr<const doc::SessionDoc> parent_doc_;
  SubagentHooks hooks_;
  std::map<std::string, std::unique_ptr<SubagentSink>, std::less<>> sinks_;
  std::set<std::string, std::less<>> chip_only_;
  std::set<std::string, std::less<>> ended_;
};

}  // namespace tavik::engine

/*
 * Copies a session into a newly made document and moves the bulky tool texts out on the way. Each
 * entry is read as a copy, stripped of its outputs and diffs, and pushed, with the removed texts
 * collected in sidecars. Commands follow the entries, and one commit at the end closes the writes.
 */
#include "doc/rebuild.hpp"

#include "doc/parts.hpp"
#include "proto/unicode.hpp"

namespace tavik::doc {

namespace {

// Marks the document as a rebuilt generation.
constexpr std::int64_t kThinEpoch = 2;

}  // namespace

DocResult<ThinRebuild> rebuild_thin_doc(const SessionDoc& source) {
  auto chat_id = source.chat_id();
  if (!chat_id) return std::unexpected(DocError::schema("source doc has no chatId"));

  ThinRebuild out;
  out.doc = TAVIK_TRY(SessionDoc::init(*chat_id));
  TAVIK_TRY(out.doc->doc().get_map("meta").set("epoch", crdt::Value(kThinEpoch)));
  if (auto usage = source.context_usage()) TAVIK_TRY(out.doc->update_context_usage(usage->tokens, usage->window));

  for (SessionMessageEntry entry : source.read_entries()) {
    for (MessagePart& part : entry.parts) {
      auto* tool = part.get_if<MessagePart::Tool>();
      if (!tool) continue;
      // References carry the ids as they are: the caller keys its store by them.
      const std::string ref = *chat_id + "/" + tool->id;
      SidecarPayload sidecar{tool->id, std::nullopt, std::nullopt};
      // An output that already has a reference stays as it is and yields no sidecar text.
      if (!tool->output_ref) {
        std::optional<std::string> full = std::move(tool->output);
        tool->output.reset();
        // Output that is only white space is dropped: it gets no summary, reference or sidecar.
        if (full && !proto::unicode::trim(*full).empty()) {
          tool->output = summarize_tool_output(*full);
          tool->output_bytes = full->size();
          tool->output_ref = ref;
          sidecar.output = std::move(full);
        }
      }
      if (tool->diff) {
        // The statistics are taken before the diff is moved out, and a diff reference already
        // there is kept.
        tool->diff_stats = std::vector<ToolDiffStat>{diff_stat(*tool->diff)};
        if (!tool->diff_ref) tool->diff_ref = ref + ".diff";
        sidecar.diff = std::move(tool->diff);
        tool->diff.reset();
      }
      if (sidecar.output || sidecar.diff) out.sidecars.push_back(std::move(sidecar));
    }
    TAVIK_TRY(out.doc->push_message(entry));
    ++out.entries;
  }

  for (const SessionCommandEntry& command : source.read_commands()) {
    if (command.status != SessionCommandStatus::Pending) continue;
    TAVIK_TRY(out.doc->queue_command(command));
    ++out.commands;
  }
  out.doc->commit();
  return out;
}

}  // namespace tavik::doc

// Attachment uploads and reads, and chat images.

#include "base/co_try.hpp"
#include "engine/assembly/services.hpp"
#include "engine/core/blocking.hpp"
#include "engine/doc_host/doc_host.hpp"
#include "engine/uploads/shown_images.hpp"
#include "engine/uploads/uploads.hpp"
#include "engine/methods/folders.hpp"
#include "engine/methods/replies.hpp"
#include "engine/methods/rows.hpp"
#include "proto/upload_params.hpp"

namespace tavik::engine {
namespace {

struct PathReply {
  std::string path;
  static constexpr auto json = json::record<PathReply>("PathReply", json::field<&PathReply::path>("path"));
};

// The hexadecimal SHA-256 of the file a commit finishes, when the sender
// gives it beside the commit's own keys: bytes that hash otherwise are not
// kept.
struct CommitHash {
  std::optional<std::string> content_hash;
  static constexpr auto json = json::record<CommitHash>(
      "CommitHash", json::field<&CommitHash::content_hash>("contentHash", json::optional_default_none));
};

rpc::RpcResult<std::optional<std::string>> commit_hash(const json::Value& params) {
  if (!params->is_object()) return std::nullopt;
  auto read = json::read_value<CommitHash>(*params);
  if (!read) return std::unexpected(rpc::RpcError::bad_params(read.error().display()));
  return std::move(read->content_hash);
}

}  // namespace

void add_upload_methods(MethodTable& table) {
  table.add({"UploadChunk", {}, handler<proto::UploadChunkParams>([](MethodCall call, proto::UploadChunkParams p) -> Reply<OkReply> {
               auto uploads = call.services->uploads;
               // A chunk sent without its index follows the upload's last.
               auto stored = co_await blocking([&] { return uploads->append(p.upload_id, p.data, p.seq); });
               if (!stored) co_return std::unexpected(failed(stored.error()));
               co_return OkReply{};
             })});
  table.add({"UploadCommit", {},
             handler<proto::UploadCommitParams>([](MethodCall call, proto::UploadCommitParams p) -> Reply<PathReply> {
               TAVIK_CO_TRY(hash, commit_hash(call.params));
               auto uploads = call.services->uploads;
               auto path = co_await blocking([&] { return uploads->commit(p.upload_id, p.file_name, hash); });
               if (!path) co_return std::unexpected(failed(path.error()));
               // Messages waiting for these bytes may go now.
               call.services->doc_host->kick_drains();
               co_return PathReply{std::move(*path)};
             })});
  // The store's own folders only: the request names no chat, and a chat's
  // folder is read through ReadChatImageChunk, which names the chat.
  table.add({"ReadAttachmentChunk", {},
             handler<proto::ReadAttachmentChunkParams>(
                 [](MethodCall call, proto::ReadAttachmentChunkParams p) -> Reply<FileChunk> {
                   auto uploads = call.services->uploads;
                   auto chunk = co_await blocking([&] { return uploads->read_chunk(p.path, p.offset, {}); });
                   if (!chunk) co_return std::unexpected(failed(chunk.error()));
                   co_return std::move(*chunk);
                 })});
  table.add({"ReadChatImageChunk", {},
             handler<proto::ReadChatImageChunkParams>(
                 [](MethodCall call, proto::ReadChatImageChunkParams p) -> Reply<FileChunk> {
                   auto services = call.services;
                   auto chunk = co_await blocking([&]() -> rpc::RpcResult<FileChunk> {
                     auto root = chat_image_root(*services, p.chat_id);
                     if (!root) return std::unexpected(std::move(root.error()));
                     auto read = uploads::read_chat_image_chunk(p.path, p.offset, *root);
                     if (!read) return std::unexpected(rpc::RpcError::bad_params(read.error().display()));
                     return std::move(*read);
                   });
                   co_return chunk;
                 })});
}

}  // namespace tavik::engine

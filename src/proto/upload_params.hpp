#pragma once
// Parameter records of the upload, attachment, image and visual methods,
// and the checks the publishing methods make on them right after reading
// (each gives the exact text the caller sees behind "bad params: ").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "proto/path_text.hpp"

namespace tavik::proto {

// Standard base64 decoded by base::base64_decode's rules, with a short
// description of the first fault when the text is not base64 ("invalid
// character `*` at offset 4", "invalid length 5", "invalid padding at offset 2").
std::expected<std::string, std::string> decode_base64(std::string_view text);

// ---------------------------------------------------------------------------
// Uploads and attachments
// ---------------------------------------------------------------------------

// An attachment uploaded through UploadChunk and UploadCommit that a queued
// message or command carries.
struct AttachmentTransfer {
  std::string upload_id;
  std::string file_name;

  friend bool operator==(const AttachmentTransfer&, const AttachmentTransfer&) = default;

  static constexpr auto json = json::record<AttachmentTransfer>(
      "AttachmentTransfer", json::field<&AttachmentTransfer::upload_id>("uploadId"),
      json::field<&AttachmentTransfer::file_name>("fileName"));
};

// One chunk of an upload. `data` is base64 kept as sent; it is decoded only
// when the upload is committed.
struct UploadChunkParams {
  std::string upload_id;
  std::string data;
  std::optional<std::uint64_t> seq;  // the chunk's index within the upload

  friend bool operator==(const UploadChunkParams&, const UploadChunkParams&) = default;

  static constexpr auto json = json::record<UploadChunkParams>(
      "UploadChunkParams", json::field<&UploadChunkParams::upload_id>("uploadId"),
      json::field<&UploadChunkParams::data>("data"),
      json::field<&UploadChunkParams::seq>("seq", json::optional_default_none));
};

// The same two keys as AttachmentTransfer, under the record's own name.
struct UploadCommitParams {
  std::string upload_id;
  std::string file_name;

  friend bool operator==(const UploadCommitParams&, const UploadCommitParams&) = default;

  static constexpr auto json = json::record<UploadCommitParams>(
      "UploadCommitParams", json::field<&UploadCommitParams::upload_id>("uploadId"),
      json::field<&UploadCommitParams::file_name>("fileName"));
};

struct ReadAttachmentChunkParams {
  std::string path;
  std::uint64_t offset = 0;  // the byte the chunk starts at

  friend bool operator==(const ReadAttachmentChunkParams&, const ReadAttachmentChunkParams&) = default;

  static constexpr auto json = json::record<ReadAttachmentChunkParams>(
      "ReadAttachmentChunkParams", json::field<&ReadAttachmentChunkParams::path, PathText>("path"),
      json::field<&ReadAttachmentChunkParams::offset>("offset", json::defaulted));
};

struct ReadChatImageChunkParams {
  std::string chat_id;
  std::string path;
  std::uint64_t offset = 0;  // the byte the chunk starts at

  friend bool operator==(const ReadChatImageChunkParams&, const ReadChatImageChunkParams&) = default;

  static constexpr auto json = json::record<ReadChatImageChunkParams>(
      "ReadChatImageChunkParams", json::field<&ReadChatImageChunkParams::chat_id>("chatId"),
      json::field<&ReadChatImageChunkParams::path, PathText>("path"),
      json::field<&ReadChatImageChunkParams::offset>("offset", json::defaulted));
};

// ---------------------------------------------------------------------------
// Images and visuals shown in a running turn
// ---------------------------------------------------------------------------

struct PublishImageParams {
  // The base64 length of 10 MiB: longer data is refused before decoding.
  static constexpr std::size_t kMaxDataChars = 13'981'016;

  std::string chat_id;
  std::string name;
  std::string data;  // standard base64

  // The image's bytes, or the refusal: "an image is at most 10 MB" for data
  // over the limit (checked first, so an oversized image is never decoded),
  // "image data is not base64: <fault>" otherwise.
  std::expected<std::string, std::string> decode_data() const;

  friend bool operator==(const PublishImageParams&, const PublishImageParams&) = default;

  static constexpr auto json = json::record<PublishImageParams>(
      "PublishImageParams", json::field<&PublishImageParams::chat_id>("chatId"),
      json::field<&PublishImageParams::name>("name"), json::field<&PublishImageParams::data>("data"));
};

// A visual's asset after its checks: the name as given and the decoded bytes.
struct VisualAsset {
  std::string name;
  std::string bytes;

  friend bool operator==(const VisualAsset&, const VisualAsset&) = default;
};

struct PublishVisualParams {
  static constexpr std::size_t kMaxTitleChars = 200;
  static constexpr std::size_t kMaxScriptBytes = 262'144;
  static constexpr std::size_t kMaxAssets = 16;
  static constexpr std::size_t kMaxAssetNameBytes = 64;
  static constexpr std::size_t kMaxAssetBytes = 8 << 20;
  static constexpr std::size_t kMaxAssetsBytes = 10 << 20;

  std::string chat_id;
  std::string title;
  std::string script;
  std::map<std::string, std::string> assets;  // file name -> base64, in name order

  // The title as shown: white space trimmed at both ends, cut to its first
  // 200 characters; "title is empty" when nothing is left.
  std::expected<std::string, std::string> shown_title() const;
  // "script must be 1 to 262144 bytes" for a script of only white space or
  // one longer than that (counted before trimming).
  std::expected<void, std::string> check_script() const;
  // The assets in name order with their bytes, or the first refusal: more
  // than 16 assets, a name that is not a plain file name, two names that
  // differ only in case, a value that is not base64, or an asset over 8 MiB
  // (or one that takes all of them over 10 MiB).
  std::expected<std::vector<VisualAsset>, std::string> decode_assets() const;

  friend bool operator==(const PublishVisualParams&, const PublishVisualParams&) = default;

  static constexpr auto json = json::record<PublishVisualParams>(
      "PublishVisualParams", json::field<&PublishVisualParams::chat_id>("chatId"),
      json::field<&PublishVisualParams::title>("title"), json::field<&PublishVisualParams::script>("script"),
      json::field<&PublishVisualParams::assets>("assets", json::defaulted));
};

}  // namespace tavik::proto

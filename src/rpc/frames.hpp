#pragma once
// The frames of the engine's RPC and its error type. Every exchange, over the
// loopback WebSocket or inside the process, is a sequence of JSON frames: the
// client sends ClientFrames (a request, or the cancellation of a stream), the
// server answers with ServerFrames (a reply, a stream item, the end of a
// stream, or an error). An error travels as its display text in `err` and is
// turned back into an RpcError by `wire_error`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace tavik::rpc {

struct RpcError {
  enum class Kind : std::uint8_t { UnknownMethod, BadParams, Capability, Failed, Transport, Closed };
  Kind kind = Kind::Failed;
  std::string message;  // the payload; empty for Closed

  static RpcError unknown_method(std::string method) { return {Kind::UnknownMethod, std::move(method)}; }
  static RpcError bad_params(std::string m) { return {Kind::BadParams, std::move(m)}; }
  static RpcError capability(std::string m) { return {Kind::Capability, std::move(m)}; }
  static RpcError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static RpcError transport(std::string m) { return {Kind::Transport, std::move(m)}; }
  static RpcError closed() { return {Kind::Closed, {}}; }

  // What a person sees, and what travels in a frame's `err`:
  // "unknown method: X", "bad params: X", "capability error: X", the message
  // alone, "transport: X", "connection closed".
  std::string display() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

template <class T>
using RpcResult = std::expected<T, RpcError>;

// The client side of the error mapping: "unknown method: " and
// "capability error: " prefixes come back as their kinds, every other text as
// Failed with the whole text, so the person reads the same words on both sides.
RpcError wire_error(std::string_view text);

// Reads a present member whatever its value, null included: a call whose
// result is null completes with null.
struct PresentValue {
  static bool read(std::optional<json::Value>& out, const json::Node& v, json::Reader& r);
  static void write(const std::optional<json::Value>& v, json::Writer& w);
};

struct ClientFrame {
  std::uint64_t id = 0;
  std::optional<std::string> method;
  std::optional<json::Value> params;  // none stands for null: absent, null and none are one
  bool cancel = false;

  static constexpr auto json =
      json::record<ClientFrame>(
          "ClientFrame", json::field<&ClientFrame::id>("id"),
          json::field<&ClientFrame::method>("method", json::optional),
          json::field<&ClientFrame::params>("params", json::optional),
          json::field<&ClientFrame::cancel>("cancel", json::defaulted, json::omitted_when_false))
          .objects_only();
};

struct ServerFrame {
  std::uint64_t id = 0;
  std::optional<json::Value> ok;
  std::optional<std::string> err;
  std::optional<json::Value> item;
  bool done = false;

  static constexpr auto json =
      json::record<ServerFrame>(
          "ServerFrame", json::field<&ServerFrame::id>("id"),
          json::field<&ServerFrame::ok, PresentValue>("ok", json::defaulted),
          json::field<&ServerFrame::err>("err", json::optional),
          json::field<&ServerFrame::item, PresentValue>("item", json::defaulted),
          json::field<&ServerFrame::done>("done", json::defaulted, json::omitted_when_false))
          .objects_only();
};

// Compact JSON of one frame, built in a buffer that starts at 128 bytes.
std::string write_frame(const ClientFrame& frame);
std::string write_frame(const ServerFrame& frame);
// The stream item frame of `id` whose item is `item_text`, compact JSON as
// the writer writes it: the same text as write_frame of that frame, built
// without reading the item.
std::string write_item_frame(std::uint64_t id, std::string_view item_text);

// One frame from one line; anything but white space after the object is
// "trailing characters". The error is the reader's display text.
std::expected<ClientFrame, std::string> read_client_frame(std::string_view line);
std::expected<ServerFrame, std::string> read_server_frame(std::string_view line);

// The `id` of a line that is not a valid frame, where it still reads as one
// unsigned integer: the line is an object whose members (at its own level)
// include `id` exactly once. Strings are skipped without checking their
// escapes or their UTF-8, and nested values are only counted through, so a
// fault inside a member's value (a lone surrogate in the parameters, a
// method that is no string) leaves the id readable. Nothing otherwise.
std::optional<std::uint64_t> readable_frame_id(std::string_view line);

// The frame lines of one text message: split at line feeds, each line trimmed
// of white space (carriage returns included), empty lines skipped.
std::vector<std::string_view> frame_lines(std::string_view message);

// The same lines taken one at a time, with no list built: most messages
// hold one frame.
//   for (std::string_view line : FrameLines(message)) ...
class FrameLines {
 public:
  explicit FrameLines(std::string_view message) : rest_(message) {}

  class iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    std::string_view operator*() const { return line_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const iterator& a, const iterator& b) { return a.done_ == b.done_; }

   private:
    friend class FrameLines;
    explicit iterator(std::string_view rest) : rest_(rest), done_(false) { advance(); }
    void advance();
    std::string_view rest_;
    std::string_view line_;
    bool done_ = true;
  };

  iterator begin() const { return iterator(rest_); }
  iterator end() const { return iterator(); }

 private:
  std::string_view rest_;
};

// Texts longer than this go out as one fragmented WebSocket message of pieces
// this long.
inline constexpr std::size_t kMaxFramePiece = 1'048'576;

}  // namespace tavik::rpc

#include "rpc/frames.hpp"

#include "base/utf8.hpp"

namespace tavik::rpc {
namespace {

constexpr std::string_view kUnknownMethod = "unknown method: ";
constexpr std::string_view kCapability = "capability error: ";

template <class F>
std::expected<F, std::string> read_frame(std::string_view line) {
  auto frame = json::read_text<F>(line);
  if (!frame) return std::unexpected(frame.error().display());
  return std::move(*frame);
}

template <class F>
std::string write_any(const F& frame) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  json::write(frame, w);
  return out;
}

}  // namespace

std::string RpcError::display() const {
  switch (kind) {
    case Kind::UnknownMethod:
      return std::string(kUnknownMethod) + message;
    case Kind::BadParams:
      return "bad params: " + message;
    case Kind::Capability:
      return std::string(kCapability) + message;
    case Kind::Failed:
      return message;
    case Kind::Transport:
      return "transport: " + message;
    case Kind::Closed:
      return "connection closed";
  }
  return message;
}

RpcError wire_error(std::string_view text) {
  if (text.starts_with(kUnknownMethod))
    return RpcError::unknown_method(std::string(text.substr(kUnknownMethod.size())));
  if (text.starts_with(kCapability))
    return RpcError::capability(std::string(text.substr(kCapability.size())));
  return RpcError::failed(std::string(text));
}

bool PresentValue::read(std::optional<json::Value>& out, const json::Node& v, json::Reader&) {
  out = json::Value::merged_copy_of(v);
  return true;
}

void PresentValue::write(const std::optional<json::Value>& v, json::Writer& w) {
  if (v)
    w.value(**v);
  else
    w.null();
}

std::string write_frame(const ClientFrame& frame) {
  return write_any(frame);
}
std::string write_frame(const ServerFrame& frame) {
  return write_any(frame);
}

std::expected<ClientFrame, std::string> read_client_frame(std::string_view line) {
  return read_frame<ClientFrame>(line);
}
std::expected<ServerFrame, std::string> read_server_frame(std::string_view line) {
  return read_frame<ServerFrame>(line);
}

std::vector<std::string_view> frame_lines(std::string_view message) {
  std::vector<std::string_view> lines;
  while (!message.empty()) {
    std::size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    message.remove_prefix(nl == std::string_view::npos ? message.size() : nl + 1);
    line = base::trim_white_space(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace tavik::rpc

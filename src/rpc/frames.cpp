#include "rpc/frames.hpp"

namespace tavik::rpc {
namespace {

constexpr std::string_view kUnknownMethod = "unknown method: ";
constexpr std::string_view kCapability = "capability error: ";

// Length of the Unicode white-space character that starts `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
      return 3;                                               // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t white_space_before_end(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (white_space_at(tail) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_before_end(s)) s.remove_suffix(n);
  return s;
}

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
    line = trim_unicode(line);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace tavik::rpc

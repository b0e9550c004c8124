#include "rpc/frames.hpp"

#include <charconv>
#include <utility>

#include "base/utf8.hpp"

namespace tavik::rpc {
namespace {

constexpr std::string_view kUnknownMethod = "unknown method: ";
constexpr std::string_view kCapability = "capability error: ";

// The frame being read by read_frame on this thread: its members' values
// share its storage instead of being copied out of it.
thread_local const json::Value* t_frame = nullptr;

// As json::read_text, the parsed frame lent to PresentValue while it reads.
template <class F>
std::expected<F, std::string> read_frame(std::string_view line) {
  const json::ReadOptions options;
  auto value = json::parse(line, json::ParseOptions{options.max_depth});
  if (!value) return std::unexpected(value.error().display());
  struct Lend {
    explicit Lend(const json::Value& v) : before(std::exchange(t_frame, &v)) {}
    ~Lend() { t_frame = before; }
    const json::Value* before;
  } lend(*value);
  json::Reader r(json::Path::Text, options);
  F out{};
  if (!json::Codec<F>::read(out, value->root(), r))
    return std::unexpected(json::detail::locate(line, value->root(), r).display());
  return out;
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
  out = t_frame ? json::Value::merged_within(*t_frame, v) : json::Value::merged_copy_of(v);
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

std::string write_item_frame(std::uint64_t id, std::string_view item_text) {
  constexpr std::string_view kId = R"({"id":)";
  constexpr std::string_view kItem = R"(,"item":)";
  std::string out;
  out.reserve(kId.size() + 20 + kItem.size() + item_text.size() + 1);
  out.append(kId);
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  out.append(kItem);
  out.append(item_text);
  out.push_back('}');
  return out;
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

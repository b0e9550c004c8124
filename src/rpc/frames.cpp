#include "rpc/frames.hpp"

#include <charconv>
#include <optional>
#include <type_traits>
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

// The frames the writers above make, read without the general reader: the
// id first, then the members each kind's writer puts after it, in its order,
// with no escape in a method's name. Any other line (members in another
// order or repeated, escapes, white space between members, a member this
// does not take) is left to the general reader, so every line reads alike
// either way, failures included.
class WrittenFrame {
 public:
  explicit WrittenFrame(std::string_view line) : line_(line) {}

  bool literal(std::string_view text) {
    if (line_.substr(at_, text.size()) != text) return false;
    at_ += text.size();
    return true;
  }

  // `{"id":<n>`, as the writer writes an unsigned number.
  std::optional<std::uint64_t> id() {
    if (!literal(R"({"id":)")) return std::nullopt;
    const char* begin = line_.data() + at_;
    const char* end = line_.data() + line_.size();
    if (begin == end || *begin < '0' || *begin > '9') return std::nullopt;
    if (*begin == '0' && end - begin > 1 && begin[1] >= '0' && begin[1] <= '9') return std::nullopt;
    std::uint64_t id = 0;
    auto [past, ec] = std::from_chars(begin, end, id);
    if (ec != std::errc()) return std::nullopt;
    at_ += static_cast<std::size_t>(past - begin);
    return id;
  }

  // A string of printable ASCII without escapes, quotes included.
  std::optional<std::string_view> plain_string() {
    if (!literal("\"")) return std::nullopt;
    const std::size_t from = at_;
    for (; at_ < line_.size(); ++at_) {
      const unsigned char c = static_cast<unsigned char>(line_[at_]);
      if (c == '"') return line_.substr(from, at_++ - from);
      if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }

  bool at_end() const { return at_ == line_.size(); }

  // The rest of the line as one value, when the line's last byte closes the
  // frame: a value with anything after it fails to parse here, and goes to
  // the general reader. Repeated keys are merged as that reader merges them.
  std::optional<json::Value> value_to_end() {
    if (at_ >= line_.size() || line_.back() != '}') return std::nullopt;
    std::string_view text = line_.substr(at_, line_.size() - 1 - at_);
    at_ = line_.size();
    // One level of the allowed depth is the frame's own.
    auto value = json::parse(text, json::ParseOptions{json::ReadOptions{}.max_depth - 1});
    if (!value) return std::nullopt;
    return json::Value::merged_within(*value, value->root());
  }

 private:
  std::string_view line_;
  std::size_t at_ = 0;
};

// {"id":<n>,"method":"<name>"} with "params" after it unless they are null.
std::optional<ClientFrame> read_written(std::string_view line, std::type_identity<ClientFrame>) {
  WrittenFrame in(line);
  ClientFrame f;
  auto id = in.id();
  if (!id || !in.literal(R"(,"method":)")) return std::nullopt;
  auto method = in.plain_string();
  if (!method) return std::nullopt;
  f.id = *id;
  f.method.emplace(*method);
  if (in.literal("}")) return in.at_end() ? std::optional(std::move(f)) : std::nullopt;
  if (!in.literal(R"(,"params":)")) return std::nullopt;
  auto params = in.value_to_end();
  // Null params read as none: the general reader says how.
  if (!params || (*params)->is_null()) return std::nullopt;
  f.params = std::move(*params);
  return f;
}

// {"id":<n>,"ok":<value>} and {"id":<n>,"item":<value>}.
std::optional<ServerFrame> read_written(std::string_view line, std::type_identity<ServerFrame>) {
  WrittenFrame in(line);
  ServerFrame f;
  auto id = in.id();
  if (!id) return std::nullopt;
  f.id = *id;
  std::optional<json::Value>* member = nullptr;
  if (in.literal(R"(,"ok":)"))
    member = &f.ok;
  else if (in.literal(R"(,"item":)"))
    member = &f.item;
  else
    return std::nullopt;
  auto value = in.value_to_end();
  if (!value) return std::nullopt;
  *member = std::move(*value);
  return f;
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
  if (auto written = read_written(line, std::type_identity<ClientFrame>{})) return std::move(*written);
  return read_frame<ClientFrame>(line);
}
std::expected<ServerFrame, std::string> read_server_frame(std::string_view line) {
  if (auto written = read_written(line, std::type_identity<ServerFrame>{})) return std::move(*written);
  return read_frame<ServerFrame>(line);
}

void FrameLines::iterator::advance() {
  while (!rest_.empty()) {
    std::size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl == std::string_view::npos ? rest_.size() : nl + 1);
    line = base::trim_white_space(line);
    if (!line.empty()) {
      line_ = line;
      return;
    }
  }
  done_ = true;
}

std::optional<std::uint64_t> readable_frame_id(std::string_view line) {
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\n' || line[at] == '\r')) ++at;
  };
  // Past a string starting at its opening quote; false when it never closes.
  auto skip_string = [&] {
    for (++at; at < line.size(); ++at) {
      if (line[at] == '\\') {
        ++at;
      } else if (line[at] == '"') {
        ++at;
        return true;
      }
    }
    return false;
  };
  skip_space();
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  ++at;
  std::optional<std::uint64_t> id;
  bool seen_id = false;
  for (;;) {
    skip_space();
    if (at >= line.size() || line[at] != '"') return std::nullopt;
    const std::size_t key_from = at;
    if (!skip_string()) return std::nullopt;
    const bool is_id = line.substr(key_from, at - key_from) == R"("id")";
    skip_space();
    if (at >= line.size() || line[at] != ':') return std::nullopt;
    ++at;
    skip_space();
    if (is_id) {
      if (seen_id) return std::nullopt;  // two ids: neither is the frame's
      seen_id = true;
      const char* begin = line.data() + at;
      const char* end = line.data() + line.size();
      std::uint64_t value = 0;
      auto [past, ec] = std::from_chars(begin, end, value);
      if (ec == std::errc() && past != begin && !(*begin == '0' && past - begin > 1) &&
          (past == end || (*past != '.' && *past != 'e' && *past != 'E')))
        id = value;
      at += static_cast<std::size_t>(past - begin);
    }
    // The rest of the member's value, down to the comma or brace at this level.
    std::size_t depth = 0;
    for (;;) {
      if (at >= line.size()) return seen_id ? id : std::nullopt;
      const char c = line[at];
      if (c == '"') {
        if (!skip_string()) return seen_id ? id : std::nullopt;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return c == '}' && seen_id ? id : std::nullopt;
        --depth;
      } else if (c == ',' && depth == 0) {
        ++at;
        break;
      }
      ++at;
    }
  }
}

std::vector<std::string_view> frame_lines(std::string_view message) {
  std::vector<std::string_view> lines;
  for (std::string_view line : FrameLines(message)) lines.push_back(line);
  return lines;
}

}  // namespace tavik::rpc

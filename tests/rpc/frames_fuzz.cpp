// libFuzzer target for the RPC frames a peer sends: any text message must
// split into lines and read as frames or fail with a text, never crash, hang
// or leak; a frame that reads must write back to text that reads the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/frames.hpp"

namespace rpc = tavik::rpc;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void client_line(std::string_view line) {
  auto frame = rpc::read_client_frame(line);
  if (!frame) {
    check(!frame.error().empty());
    return;
  }
  auto text = rpc::write_frame(*frame);
  auto back = rpc::read_client_frame(text);
  check(back.has_value());
  check(back->id == frame->id && back->method == frame->method && back->cancel == frame->cancel);
  check(back->params == frame->params);
  check(rpc::write_frame(*back) == text);
}

void server_line(std::string_view line) {
  auto frame = rpc::read_server_frame(line);
  if (!frame) {
    check(!frame.error().empty());
    return;
  }
  auto text = rpc::write_frame(*frame);
  auto back = rpc::read_server_frame(text);
  check(back.has_value());
  check(back->id == frame->id && back->err == frame->err && back->done == frame->done);
  check(back->ok == frame->ok && back->item == frame->item);
  // An error's text comes back as the same words on the other side.
  if (frame->err) check(rpc::wire_error(*frame->err).display() == *frame->err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : rpc::frame_lines(message)) {
    check(!line.empty() && line.find('\n') == std::string_view::npos);
    // Each line lies inside the message it came from.
    check(line.data() >= message.data() && line.data() + line.size() <= message.data() + message.size());
    client_line(line);
    server_line(line);
  }
  return 0;
}

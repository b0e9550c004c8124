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

// A line that reads as a frame writes back to text that reads to the same
// frame, and that frame writes the same text again.
template <class Read, class Same>
void round_trip(std::string_view line, Read read, Same same) {
  auto frame = read(line);
  if (!frame) {
    check(!frame.error().empty());
    return;
  }
  auto text = rpc::write_frame(*frame);
  auto back = read(text);
  check(back.has_value() && same(*back, *frame));
  check(rpc::write_frame(*back) == text);
}

bool same_client(const rpc::ClientFrame& a, const rpc::ClientFrame& b) {
  return a.id == b.id && a.method == b.method && a.params == b.params && a.cancel == b.cancel;
}

bool same_server(const rpc::ServerFrame& a, const rpc::ServerFrame& b) {
  return a.id == b.id && a.ok == b.ok && a.err == b.err && a.item == b.item && a.done == b.done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  for (std::string_view line : rpc::frame_lines(message)) {
    check(!line.empty() && line.find('\n') == std::string_view::npos);
    // Each line lies inside the message it came from.
    check(line.data() >= message.data() && line.data() + line.size() <= message.data() + message.size());
    round_trip(line, rpc::read_client_frame, same_client);
    round_trip(line, rpc::read_server_frame, same_server);
    // An error's text comes back as the same words on the other side.
    if (auto frame = rpc::read_server_frame(line); frame && frame->err)
      check(rpc::wire_error(*frame->err).display() == *frame->err);
  }
  return 0;
}

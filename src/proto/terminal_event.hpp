#pragma once
// One event of a terminal's output stream, as viewers receive it: a batch of
// output ("data", the bytes in standard Base64) or the shell's end ("exit").
// Every event of a terminal takes the next sequence number, from 1; the exit
// event is the last.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "json/json.hpp"

namespace tavik::proto {

struct TerminalEvent {
  enum class Kind : std::uint8_t { Data, Exit };
  Kind kind = Kind::Data;
  std::uint64_t seq = 0;
  std::string data;  // Base64 of the output bytes (Data)
  std::int32_t exit_code = 0;  // Exit: -1 when waiting for the shell failed
  std::optional<std::string> signal;

  friend bool operator==(const TerminalEvent&, const TerminalEvent&) = default;

  static TerminalEvent output(std::uint64_t seq, std::string base64) {
    return TerminalEvent{Kind::Data, seq, std::move(base64), 0, std::nullopt};
  }
  static TerminalEvent exit(std::uint64_t seq, std::int32_t code) {
    return TerminalEvent{Kind::Exit, seq, {}, code, std::nullopt};
  }
};

}  // namespace tavik::proto

template <>
struct tavik::json::Codec<tavik::proto::TerminalEvent> {
  static bool read(tavik::proto::TerminalEvent&, const Node&, Reader&) { return false; }
  static void write(const tavik::proto::TerminalEvent& e, Writer& w) { put(e, w); }
  // The event as a value, built as its text would parse, without the text.
  static Value value(const tavik::proto::TerminalEvent& e) {
    Builder b(e.data.size() + 128);
    put(e, b);
    return b.finish();
  }

  // Through a Writer or a Builder.
  template <class Out>
  static void put(const tavik::proto::TerminalEvent& e, Out& w) {
    w.begin_object();
    w.key("type");
    w.string(e.kind == tavik::proto::TerminalEvent::Kind::Data ? "data" : "exit");
    w.key("seq");
    // Numbered from 1, an event at a time: never past a signed integer.
    if constexpr (std::is_same_v<Out, Builder>)
      w.integer(static_cast<std::int64_t>(e.seq));
    else
      w.unsigned_integer(e.seq);
    if (e.kind == tavik::proto::TerminalEvent::Kind::Data) {
      w.key("data");
      w.string(e.data);
    } else {
      w.key("exitCode");
      w.integer(e.exit_code);
      if (e.signal) {
        w.key("signal");
        w.string(*e.signal);
      }
    }
    w.end_object();
  }
};

#pragma once
// The engine's own terminal emulator behind each terminal: it follows the
// screen state a terminal's answers depend on (cursor, modes, size) and
// answers the queries programs send to their terminal (device attributes,
// status and cursor reports, mode requests, the text area's size, the
// keyboard flags), so a program gets its answer with no viewer attached.
// Colour, clipboard and pixel-size queries get none.
//
//   HostReplies replies(80, 24);
//   std::string answers = replies.feed(batch);   // write back to the program

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavik::engine {

class HostReplies {
 public:
  HostReplies(std::uint16_t cols, std::uint16_t rows);
  ~HostReplies();
  HostReplies(const HostReplies&) = delete;
  HostReplies& operator=(const HostReplies&) = delete;

  // Runs a batch of output through the emulator: the answers it calls for,
  // in order. A sequence cut at the end of a batch is completed by the next;
  // a synchronized update left open is ended with the batch.
  std::string feed(std::string_view bytes);
  void resize(std::uint16_t cols, std::uint16_t rows);

  struct Emulator;

 private:
  void flush_to_emulator(std::string_view bytes);
  void write_to_emulator(std::string_view bytes);
  std::size_t move_cursor_as(std::string_view lines);
  void answer_csi();
  void follow_private_modes(std::string_view params, bool on);

  std::unique_ptr<Emulator> emulator_;
  std::string answers_;
  // A control sequence being read: "ESC" or "ESC [ ..." not yet complete.
  std::string pending_;
  bool synchronized_ = false;
  bool insert_mode_ = false;
  bool newline_mode_ = false;
  // The modes that decide where plain text leaves the cursor.
  bool autowrap_ = true;
  bool side_margins_ = false;
  std::uint16_t cols_;
  std::uint16_t rows_;
};

}  // namespace tavik::engine

// libFuzzer target for the JSON writer over strings from outside: any bytes
// given as a record's strings, its map keys and the keys and strings of a
// value written call by call must come out as UTF-8 text that parses, with
// the record's value equal to what its text reads as; UTF-8 input comes back
// unchanged, and what was read goes round unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "json/json.hpp"

namespace json = tavik::json;

namespace {

struct Entry {
  std::string path;
  std::vector<std::string> lines;
  std::map<std::string, std::string, std::less<>> tags;
  static constexpr auto json =
      json::record<Entry>("Entry", json::field<&Entry::path>("path"), json::field<&Entry::lines>("lines"),
                          json::field<&Entry::tags>("tags"));
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is cut into strings at each NUL byte: the first is the path,
  // the rest lines and, in pairs, tags.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (std::size_t at = 0;;) {
    const std::size_t nul = input.find('\0', at);
    pieces.emplace_back(input.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  Entry entry{pieces[0], {pieces.begin() + 1, pieces.end()}, {}};
  for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) entry.tags.emplace(pieces[i], pieces[i + 1]);

  const std::string text = json::to_text(entry);
  check(tavik::base::is_valid_utf8(text));
  auto parsed = json::parse(text);
  check(parsed.has_value());
  const json::Value value = json::to_value(entry);
  check(value == *parsed);
  auto back = json::read_value<Entry>(*value);
  check(back.has_value());
  // Two keys may differ only in bytes that both become U+FFFD, and then
  // only one is read back; what was read is UTF-8 and goes round unchanged.
  const std::string read_text = json::to_text(*back);
  auto round = json::read_value<Entry>(*json::to_value(*back));
  check(round.has_value() && json::to_text(*round) == read_text);
  if (tavik::base::is_valid_utf8(input)) check(back->path == entry.path && back->lines == entry.lines);

  // Call by call, indented, keys and strings alike, and through the builder.
  std::string called;
  json::Writer w(called, json::WriteOptions{true});
  json::Builder b;
  w.begin_object();
  b.begin_object();
  for (const std::string& piece : pieces) {
    w.key(piece);
    w.string(piece);
    b.key(piece);
    b.string(piece);
  }
  w.end_object();
  b.end_object();
  check(tavik::base::is_valid_utf8(called));
  auto again = json::parse(called);
  check(again.has_value());
  check(b.finish() == *again);
  return 0;
}

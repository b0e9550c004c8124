#pragma once
// The JSON facility: one set of reading and writing rules for every record.
//
//   json/value.hpp   the buffered value (Value, Node, Member), parse(), Error
//   json/writer.hpp  the writer (compact or indented), float and string forms
//   json/record.hpp  record, union and enumeration descriptions; codecs;
//                    read_text / read_value / read_buffered / to_text
//   json/box.hpp     Box<T>: a value kept on the heap, with value semantics
//
// Declaring a record (once, next to the struct; no reader of its own):
//
//   namespace json = tavik::json;
//
//   enum class Access { ReadOnly, FullAccess };
//   constexpr auto json_description(json::tag<Access>) {
//     return json::enumeration<Access>("Access", {{Access::ReadOnly, "read-only"},
//                                                 {Access::FullAccess, "full-access"}});
//   }
//
//   struct ChatConfig {
//     std::string model;                         // required
//     std::optional<std::string> reasoning;      // optional: absent or null -> none
//     Access access = Access::FullAccess;        // defaulted: the initial value is the default
//     bool plan = false;
//     std::vector<std::string> tags;
//     std::optional<base::Timestamp> until;      // RFC 3339 date-time
//     std::uint64_t count = 0;                   // "usize" in messages, via the Usize codec
//
//     static constexpr auto json = json::record<ChatConfig>("ChatConfig",
//         json::field<&ChatConfig::model>("model"),
//         json::field<&ChatConfig::reasoning>("reasoning", json::optional, json::null_when_absent),
//         json::field<&ChatConfig::access>("access", json::defaulted, json::omitted_when_default),
//         json::field<&ChatConfig::plan>("plan", json::defaulted, json::omitted_when_false),
//         json::field<&ChatConfig::tags>("tags", json::defaulted),
//         json::field<&ChatConfig::until>("until", json::optional_default_none),
//         json::field<&ChatConfig::count, json::Usize>("count", json::defaulted));
//   };
//
//   auto a = json::read_text<ChatConfig>(text);        // JSON text: positions in failures
//   auto b = json::read_value<ChatConfig>(params);     // a parsed value (RPC params)
//   auto c = json::read_buffered<ChatConfig>(node);    // a buffered copy
//   if (!a) log(a.error().display());                  // "missing field `model` at line 1 column 2"
//   std::string out = json::to_text(*a);               // {"model":"m","reasoning":null,"tags":[]}
//
// Key kinds (json::Presence): required, optional (an array still needs its
// element), optional_default_none (may be left off the end of an array),
// defaulted (absent -> the member's initial value; null refused unless the
// type is optional; may be left off the end of an array), lenient (anything
// that does not read gives the initial value).
// Writing (json::Emit): always, null_when_absent, omitted_when_absent (the
// default for std::optional members), omitted_when_empty, omitted_when_false,
// omitted_when_default, never_written.
// More per field: .aliased("repo") adds a second key; a codec as second
// template argument replaces the member type's own (Usize, LenientDateTime).
// Per record: .deny_unknown_fields() ("unknown field `k`, expected ..."),
// .objects_only() (arrays refused); json::flatten<&T::part>() takes a nested
// record's keys from the enclosing object (such a record has no array form).
// An enumeration may take .fallback(E::Unknown) for names it does not know.
//
// Unions hold a std::variant member; variants are declared in the order of
// its alternatives:
//
//   struct Pending {};                      // a unit variant's alternative
//   struct Read { std::string path; static constexpr auto json = json::record<Read>("Read", ...); };
//   struct ToolCall {
//     std::variant<Pending, Read, Shell> value;
//     static constexpr auto json = json::internally_tagged<&ToolCall::value>("ToolCall", "kind",
//         json::unit<Pending>("pending"),
//         json::struct_variant<Read>("read", "Read"),     // "struct variant ToolCall::Read"
//         json::newtype<Shell>("shell"));                 // Shell's own keys beside the tag
//   };
//
// A large alternative seldom held may be boxed (json/box.hpp), so it does
// not set the size of every value: std::variant<Text, json::Box<Read>> with
// json::struct_variant<json::Box<Read>>("read", "Read") reads, writes and
// fails exactly as the unboxed variant would.
//
// externally_tagged<&U::value>("Name", ...) reads "unit" names and
// {"name": content}; untagged<&U::value>("Name", ...) tries the variants in
// order ("data did not match any variant of untagged enum Name").
//
// Per-reader options (json::ReadOptions): null_name ("null" or "unit value"),
// date_time (Strict or Lenient), surplus (by path, or always "fewer elements
// in array"), max_depth (128).

#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

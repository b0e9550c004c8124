#pragma once
// The JSON-RPC 2.0 envelope every peer of ours speaks: the agents' MCP
// transports, and agent processes talking over their standard streams. One
// record describes the members; `classify` tells what a message is, and the
// writers build replies as values and write them once.
//
//   auto message = jsonrpc::classify_text(line);
//   if (auto* req = std::get_if<jsonrpc::Request>(&message))
//     send(jsonrpc::write_result(*req->id, Pong{}));
//   else if (auto* bad = std::get_if<jsonrpc::Invalid>(&message))
//     send(jsonrpc::write_error(json::Node(), bad->code, bad->reason));
//
// Some peers leave "jsonrpc" out of every line they send, so a missing
// version is taken as "2.0"; any other version is refused. Peers known to
// bend the envelope further are read with a `Tolerance` that says how far.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/json.hpp"

namespace tavik::proto::jsonrpc {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// How the members of the envelope read; each failure names what the member
// must hold, since the reader's text does not name the member itself.
namespace codec {

// "jsonrpc": exactly "2.0".
struct Version {
  static bool read(std::string& out, const json::Node& v, json::Reader& r);
  static void write(const std::string& s, json::Writer& w) { w.string(s); }
};

// "id": a number or a string, or null (kept: it answers a request whose id
// could not be told). Absent and null differ, so null is not "none" here.
struct Id {
  static bool read(std::optional<json::Value>& out, const json::Node& v, json::Reader& r);
  static void write(const std::optional<json::Value>& id, json::Writer& w);
};

// "method": a string.
struct Method {
  static bool read(std::string& out, const json::Node& v, json::Reader& r);
  static void write(const std::string& s, json::Writer& w) { w.string(s); }
};

// "params": an object or an array, kept exactly as sent.
struct Params {
  static bool read(json::Value& out, const json::Node& v, json::Reader& r);
  static void write(const json::Value& v, json::Writer& w) { w.value(*v); }
};

// A member whose presence matters even when it holds null ("result":null
// is a result). Values are kept exactly as sent, repeated keys included.
template <class T>
struct Present {
  static bool read(std::optional<T>& out, const json::Node& v, json::Reader& r) {
    if constexpr (std::is_same_v<T, json::Value>) {
      out = json::Value::copy_of(v);
      return true;
    } else {
      return json::Codec<T>::read(out.emplace(), v, r);
    }
  }
  static void write(const std::optional<T>& x, json::Writer& w) { json::Codec<T>::write(*x, w); }
};

}  // namespace codec

// The "error" member of an error answer.
struct Error {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::Value> data;

  static constexpr auto json = json::record<Error>(
      "JsonRpcError", json::field<&Error::code>("code"), json::field<&Error::message>("message"),
      json::field<&Error::data, codec::Present<json::Value>>("data", json::defaulted));
  friend bool operator==(const Error&, const Error&) = default;
};

// Every member a message may carry, in the order they are written. Which
// are present decides the kind of message; `classify` checks the
// combinations. `R` is the type of the result a reply carries: any JSON
// when reading, a described record when writing one.
template <class R = json::Value>
struct Envelope {
  std::string jsonrpc = "2.0";
  std::optional<json::Value> id;
  std::optional<std::string> method;
  std::optional<json::Value> params;  // null is taken as none
  std::optional<R> result;
  std::optional<Error> error;  // null is taken as none

  static constexpr auto json = json::record<Envelope>(
      "Envelope", json::field<&Envelope::jsonrpc, codec::Version>("jsonrpc", json::defaulted),
      json::field<&Envelope::id, codec::Id>("id", json::defaulted),
      json::field<&Envelope::method, codec::Method>("method", json::optional),
      json::field<&Envelope::params, codec::Params>("params", json::optional),
      json::field<&Envelope::result, codec::Present<R>>("result", json::defaulted),
      json::field<&Envelope::error>("error", json::optional))
                                        .objects_only();
};

// What a message is. Params are null when none were sent.
struct Request {
  json::Value id;  // a number, a string or null
  std::string method;
  json::Value params;
};

struct Notification {
  std::string method;
  json::Value params;
};

struct Response {
  json::Value id;  // null only in an error answer to a request whose id could not be told
  // The "result", or the "error" member as sent: an Error's members when
  // read strictly, any JSON when read with loose members.
  std::expected<json::Value, json::Value> outcome;
};

// Not a message: `code` is kParseError for text that is not JSON, else
// kInvalidRequest; `reason` says what is wrong and is the answer's message.
struct Invalid {
  std::int64_t code = kInvalidRequest;
  std::string reason;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};

using Message = std::variant<Request, Notification, Response, Invalid>;

// What a reading forgives beyond a missing "jsonrpc"; by default nothing.
struct Tolerance {
  // Members are taken as sent instead of checked against the record: an
  // "id" and "params" of any kind; a "method" that is not a string counts
  // as none; a "result" or "error" beside a method is ignored; an "error"
  // of any shape, which wins over a "result"; an id with nothing but the
  // version beside it answers with null. Repeated members: the first counts.
  bool loose_members = false;
  // With loose members: any "jsonrpc" member is taken, whatever it holds.
  bool any_version = false;
};

// Tells one JSON value apart. An array is refused: batches are not taken.
Message classify(const json::Node& message, const Tolerance& tolerance = {});
// Parses `text` (nested at most 128 deep), then classifies it; text that
// does not parse is Invalid with kParseError and "parse error: <why>".
Message classify_text(std::string_view text, const Tolerance& tolerance = {});

// {"jsonrpc":"2.0","id":<id>,"result":<result>}, written once from the value.
template <class R>
std::string write_result(const json::Node& id, R result) {
  Envelope<R> e;
  e.id = json::Value::copy_of(id);
  e.result = std::move(result);
  return json::to_text(e);
}

// {"jsonrpc":"2.0","id":<id>,"error":{"code":..,"message":..[,"data":..]}};
// pass a null id for answers to no particular request.
std::string write_error(const json::Node& id, Error error);
// The same without data.
std::string write_error(const json::Node& id, std::int64_t code, std::string message);

// {"jsonrpc":"2.0","method":<method>[,"params":<params>]}; null params are
// left out.
std::string write_notification(std::string method, json::Value params = {});

}  // namespace tavik::proto::jsonrpc

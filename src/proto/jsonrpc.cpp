#include "proto/jsonrpc.hpp"

namespace tavik::proto::jsonrpc {

namespace codec {

bool Version::read(std::string& out, const json::Node& v, json::Reader& r) {
  constexpr std::string_view kExpected = "the version \"2.0\"";
  if (!v.is_string()) return r.invalid_type(v, kExpected);
  if (v.as_string() != "2.0") return r.invalid_value(v, kExpected);
  out = "2.0";
  return true;
}

bool Id::read(std::optional<json::Value>& out, const json::Node& v, json::Reader& r) {
  if (!v.is_null() && !v.is_number() && !v.is_string()) return r.invalid_type(v, "an id (a number, a string or null)");
  out = json::Value::copy_of(v);
  return true;
}

void Id::write(const std::optional<json::Value>& id, json::Writer& w) {
  if (id)
    w.value(**id);
  else
    w.null();
}

bool Method::read(std::string& out, const json::Node& v, json::Reader& r) {
  if (!v.is_string()) return r.invalid_type(v, "a method name");
  out = std::string(v.as_string());
  return true;
}

bool Params::read(json::Value& out, const json::Node& v, json::Reader& r) {
  if (!v.is_object() && !v.is_array()) return r.invalid_type(v, "params as an object or an array");
  out = json::Value::copy_of(v);
  return true;
}

}  // namespace codec

namespace {

Invalid invalid(std::string reason) { return Invalid{kInvalidRequest, std::move(reason)}; }

// Only the version, for readings that take every other member as sent.
struct Versioned {
  std::string jsonrpc = "2.0";
  static constexpr auto json =
      json::record<Versioned>("Envelope", json::field<&Versioned::jsonrpc, codec::Version>("jsonrpc", json::defaulted));
};

Message classify_loosely(const json::Node& message, const Tolerance& tolerance) {
  if (!tolerance.any_version)
    if (auto read = json::read_value<Versioned>(message); !read) return invalid(read.error().display());
  const json::Node* id = message.find("id");
  const json::Node* method = message.find("method");
  if (method && !method->is_string()) method = nullptr;
  if (method) {
    const json::Node* params = message.find("params");
    json::Value params_value = params ? json::Value::copy_of(*params) : json::Value();
    if (id) return Request{json::Value::copy_of(*id), std::string(method->as_string()), std::move(params_value)};
    return Notification{std::string(method->as_string()), std::move(params_value)};
  }
  if (!id) return invalid("missing method");
  if (const json::Node* error = message.find("error"))
    return Response{json::Value::copy_of(*id), std::unexpected(json::Value::copy_of(*error))};
  if (const json::Node* result = message.find("result"))
    return Response{json::Value::copy_of(*id), json::Value::copy_of(*result)};
  // Some peers answer a request that has no result with its id alone; an id
  // beside other members is a request that lost its method.
  for (const json::Member& m : message.members())
    if (m.name() != "id" && m.name() != "jsonrpc") return invalid("missing method");
  return Response{json::Value::copy_of(*id), json::Value()};
}

}  // namespace

Message classify(const json::Node& message, const Tolerance& tolerance) {
  // A batch is an array of messages; no peer of ours sends one, so it is
  // refused whole rather than answered in part.
  if (!message.is_object()) return invalid("expected a JSON-RPC object");
  if (tolerance.loose_members) return classify_loosely(message, tolerance);
  auto read = json::read_value<Envelope<>>(message);
  if (!read) return invalid(read.error().display());
  Envelope<>& e = *read;

  if (e.method) {
    if (e.result || e.error) return invalid("a request carries no result or error");
    json::Value params = e.params.value_or(json::Value());
    if (e.id) return Request{std::move(*e.id), std::move(*e.method), std::move(params)};
    return Notification{std::move(*e.method), std::move(params)};
  }
  // Without a method the message would have to be a response; a bare id
  // is most likely a request that lost its method, and is answered so.
  if (!e.result && !e.error) return invalid("missing method");
  if (e.result && e.error) return invalid("a response carries a result or an error, not both");
  if (!e.id) return invalid("a response needs an id");
  if (e.result) return Response{std::move(*e.id), std::move(*e.result)};
  return Response{std::move(*e.id), std::unexpected(json::to_value(*e.error))};
}

Message classify_text(std::string_view text, const Tolerance& tolerance) {
  auto parsed = json::parse(text);
  if (!parsed) return Invalid{kParseError, "parse error: " + parsed.error().display()};
  return classify(**parsed, tolerance);
}

std::string write_error(const json::Node& id, Error error) {
  Envelope<> e;
  e.id = json::Value::copy_of(id);
  e.error = std::move(error);
  return json::to_text(e);
}

std::string write_error(const json::Node& id, std::int64_t code, std::string message) {
  return write_error(id, Error{code, std::move(message), std::nullopt});
}

std::string write_notification(std::string method, json::Value params) {
  Envelope<> e;
  e.method = std::move(method);
  if (!params->is_null()) e.params = std::move(params);
  return json::to_text(e);
}

}  // namespace tavik::proto::jsonrpc

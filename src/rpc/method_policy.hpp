#pragma once
// What the transport must know of a method without knowing the method: who
// may call it, whether it must keep arrival order with others, and how its
// stream reply opens. The service that owns the methods answers; the
// transport holds no method names of its own.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace tavik::rpc {

struct MethodTraits {
  // Agents may call it; everything else is the person's alone.
  bool open_to_agents = false;
  // A stream reply is announced with a single {"stream":true} reply before
  // its first item.
  bool announces_stream = false;
};

class MethodPolicy {
 public:
  virtual ~MethodPolicy() = default;
  // The traits of `method`; the defaults (the person's, no announcement)
  // for a name the policy does not know.
  virtual MethodTraits traits(std::string_view method) const = 0;
  // The lane of a request that must be handled in arrival order with the
  // other requests of the same lane on its connection, or none.
  virtual std::optional<std::string> lane(std::string_view method, const json::Node& params) const = 0;
};

}  // namespace tavik::rpc

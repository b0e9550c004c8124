#pragma once
// Who is calling: the person, or an agent acting for one chat (or none).
// The identity of a request is fixed when the request starts and travels
// with everything that runs for it (its handler, the stream it returns, and
// the tasks the handler starts on its own executor), without being passed as
// a parameter. Handlers ask `caller()`.

#include <optional>
#include <string>
#include <variant>

namespace tavik::rpc {

struct Person {
  friend bool operator==(const Person&, const Person&) = default;
};

struct Agent {
  std::optional<std::string> chat;  // the chat the agent acts for
  friend bool operator==(const Agent&, const Agent&) = default;
};

struct Caller {
  std::variant<Person, Agent> value;

  static Caller person() { return Caller{Person{}}; }
  static Caller agent(std::optional<std::string> chat) { return Caller{Agent{std::move(chat)}}; }

  bool is_person() const { return std::holds_alternative<Person>(value); }
  // The agent's identity, or nullptr for the person.
  const Agent* agent() const { return std::get_if<Agent>(&value); }

  friend bool operator==(const Caller&, const Caller&) = default;
};

// The identity of the request the current code runs for; the person when no
// identity was set (code that runs for no request).
Caller caller();

}  // namespace tavik::rpc

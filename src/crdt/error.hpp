#pragma once
#include <expected>
#include <string>

namespace tavik::crdt {

// Every fallible operation of the document library reports one of these.
struct CrdtError {
  enum class Kind {
    OutOfBounds,     // an index or length beyond the container
    InvalidText,     // text that is not valid UTF-8
    WrongKind,       // a container identity of another kind, or none at all
    Decode,          // bytes that are not a well-formed blob of ours
    Checksum,        // a blob whose checksum does not match its contents
    Version,         // a blob written by a newer format
    Reference,       // a blob whose operations name things that exist nowhere
  };
  Kind kind;
  std::string message;

  // The text shown to people, such as "index 7 is out of bounds (length 3)".
  std::string display() const { return message; }
};

template <class T>
using CrdtResult = std::expected<T, CrdtError>;

}  // namespace tavik::crdt

#pragma once
// The reading of a request's key that names a file or folder: a path holding
// a NUL byte is refused where it is read, since the system would take it
// only up to the NUL and act on another file than the one named.
//
//   json::field<&ReadAttachmentChunkParams::path, PathText>("path")
//   // {"path":"/a/b.txt\u0000.png"} -> invalid value: string "/a/b.txt\0.png", expected a path without NUL characters
//
// It applies to the elements of an optional or a list member too.
#include <string>

#include "json/json.hpp"

namespace tavik::proto {

struct PathText {
  static bool read(std::string& out, const json::Node& v, json::Reader& r) {
    if (!json::Codec<std::string>::read(out, v, r)) return false;
    if (out.find('\0') != std::string::npos) return r.invalid_value(v, "a path without NUL characters");
    return true;
  }
  static void write(const std::string& s, json::Writer& w) { json::Codec<std::string>::write(s, w); }
};

}  // namespace tavik::proto

// libFuzzer target for importing document blobs: any bytes must import or
// fail whole, never crash, hang or leak; what a document accepted must export
// to a snapshot that a fresh document imports to the same version. The
// document seals its operation log at every operation; one that never seals
// must import the same blob and export the same bytes (the snapshot, and
// updates since a cut halfway through every peer's operations).
//
// A blob is checked against its checksum before anything else is read, so
// random bytes rarely get past the header. The first input byte therefore
// picks how the rest is used:
//   even: the rest is a blob, its checksum set to match when it is long enough;
//   odd:  the rest edits a valid blob of a small document (pairs of offset and
//         byte), whose checksum is then set to match: a snapshot, an update,
//         or a snapshot of two peers in pieces, one for each change (as a
//         large snapshot is written, with pieces that small), chosen by the
//         first byte's next bits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crdt/codec.hpp"
#include "crdt/doc.hpp"
#include "crdt/state.hpp"

#include "blob_pieces.hpp"

namespace crdt = tavik::crdt;

namespace {

constexpr std::size_t kHeader = 10;  // magic, format, mode, checksum

void check(bool ok) {
  if (!ok) std::abort();
}

void fix_checksum(std::string& blob) {
  if (blob.size() < kHeader) return;
  std::uint32_t crc = crdt::detail::crc32(std::string_view(blob).substr(kHeader));
  for (int i = 0; i < 4; ++i) blob[6 + i] = static_cast<char>(crc >> (8 * i));
}

crdt::Doc fresh(crdt::PeerId peer) {
  auto doc = crdt::Doc::create();
  doc.set_peer_id(peer);
  return doc;
}

// A snapshot and an update blob that touch every kind of container, and a
// snapshot in pieces.
struct Samples {
  std::string snapshot;
  std::string updates;
  std::string pieces;
};

Samples make_samples() {
  auto doc = fresh(7);
  auto meta = doc.get_map("meta");
  check(meta.set("chatId", "c1").has_value());
  check(meta.set("count", 3).has_value());
  auto text = doc.get_text("title");
  check(text.insert(0, "héllo wörld").has_value());
  auto list = doc.get_list("messages");
  auto entry = list.push_container(crdt::ContainerKind::Map);
  check(entry.has_value());
  check(entry->map().set("role", "user").has_value());
  check(list.push(1.5).has_value());
  doc.commit();
  auto before = doc.version();
  auto moves = doc.get_movable_list("order");
  check(moves.push("a").has_value() && moves.push("b").has_value() && moves.push("c").has_value());
  check(moves.move(0, 2).has_value());
  check(text.remove(1, 3).has_value());
  check(list.remove(0).has_value());
  doc.commit();
  Samples out{doc.export_snapshot().value(), doc.export_updates(before).value(), {}};
  // A second device answering in turns: changes of two peers, interleaved.
  auto other = fresh(8);
  check(other.import(out.snapshot).has_value());
  for (int turn = 0; turn < 3; ++turn) {
    check(other.get_text("title").insert(0, "b").has_value());
    other.commit();
    check(doc.import(other.export_updates(doc.version()).value()).has_value());
    check(doc.get_list("messages").push(turn).has_value());
    doc.commit();
    check(other.import(doc.export_updates(other.version()).value()).has_value());
  }
  const std::string both = doc.export_snapshot().value();
  out.pieces = crdt::blob_pieces::as_pieces(both, crdt::blob_pieces::change_ends(both));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Samples samples = make_samples();
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string blob;
  if ((data[0] & 1) == 0) {
    blob = std::string(rest);
    (void)crdt::decode_blob_meta(blob);
  } else {
    const std::string* bases[] = {&samples.snapshot, &samples.updates, &samples.pieces};
    blob = *bases[(data[0] >> 1) % 3];
    for (std::size_t i = 0; i + 2 < rest.size(); i += 3) {
      std::size_t at = (static_cast<std::uint8_t>(rest[i]) << 8 | static_cast<std::uint8_t>(rest[i + 1])) % blob.size();
      blob[at] = rest[i + 2];
    }
  }
  fix_checksum(blob);

  crdt::detail::set_plain_tail_limit(1);
  auto doc = fresh(1);
  auto imported = doc.import(blob);
  if (!imported) {
    // Refused whole: the document is as empty as before.
    check(doc.version().empty());
    return 0;
  }
  auto snapshot = doc.export_snapshot();
  check(snapshot.has_value());
  const crdt::VersionVector version = doc.version();
  crdt::VersionVector half;
  for (const auto& [peer, end] : version.entries()) half.set(peer, end / 2);
  auto updates = doc.export_updates(half);
  check(updates.has_value());

  crdt::detail::set_plain_tail_limit(crdt::detail::kNeverSeal);
  auto plain = fresh(1);
  check(plain.import(blob).has_value());
  check(plain.export_snapshot().value() == *snapshot);
  check(plain.export_updates(half).value() == *updates);

  auto again = fresh(2);
  auto reimported = again.import(*snapshot);
  check(reimported.has_value() && !reimported->pending);
  check(again.version() == doc.version());
  return 0;
}

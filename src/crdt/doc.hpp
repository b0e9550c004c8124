#pragma once
// A replicated document: named root containers (maps, lists, movable lists and
// texts) holding plain values and nested containers, edited locally, merged
// with other replicas by exporting and importing binary blobs.
//
// Usage:
//
//   auto doc = crdt::Doc::create();                 // random peer id
//   auto meta = doc.get_map("meta");                // roots exist implicitly
//   TAVIK_TRY(meta.set("chatId", "c1"));
//   auto messages = doc.get_list("messages");
//   auto entry = TAVIK_TRY(messages.push_container(crdt::ContainerKind::Map)).map();
//   auto text = TAVIK_TRY(entry.insert_container("text", crdt::ContainerKind::Text)).text();
//   TAVIK_TRY(text.insert(0, "hello"));
//   doc.commit();                                   // closes the open transaction
//
//   auto sub = doc.subscribe([](const crdt::DocEvent& ev) { ... });  // ends when dropped
//   auto snapshot = TAVIK_TRY(doc.export_snapshot());
//   auto delta = TAVIK_TRY(doc.export_updates(since_vv));
//   auto other = crdt::Doc::create();
//   auto status = TAVIK_TRY(other.import(snapshot));  // status.pending: waits for predecessors
//   auto meta_of_blob = TAVIK_TRY(crdt::decode_blob_meta(snapshot));  // end version, no import
//
// Every edit joins the document's open transaction; `commit` closes it (and
// delivers change events) and a new one opens at once. Reads see uncommitted
// edits; `version` and `frontiers` count committed ones only. `import` and
// `export_*` commit the open transaction first.
//
// Failures are `CrdtError` values: bad positions and texts, unknown container
// identities, and blobs that are damaged or name operations that exist
// nowhere (refused whole, the document left as it was). An operation of a
// well-formed blob that names an element of another container is skipped,
// never trusted.
//
// Threads: a `Doc` and every container handle are cheap shared handles; any
// thread may use them at any time. The document serialises operations with
// one internal lock, which is never held while subscribers run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crdt/error.hpp"
#include "crdt/value.hpp"
#include "crdt/version.hpp"

namespace tavik::crdt {

namespace detail {
struct DocState;
struct SubscriberSlot;
}

class Map;
class List;
class MovableList;
class Text;

// A handle to a container of any kind, as returned when a child is created.
class Container {
 public:
  const ContainerID& id() const { return id_; }
  ContainerKind kind() const { return id_.kind; }
  // Each requires the matching kind.
  Map map() const;
  List list() const;
  MovableList movable_list() const;
  Text text() const;

 private:
  friend class Doc;
  friend class Map;
  friend class List;
  friend class MovableList;
  Container(std::shared_ptr<detail::DocState> s, std::uint32_t idx, ContainerID id)
      : s_(std::move(s)), idx_(idx), id_(std::move(id)) {}
  std::shared_ptr<detail::DocState> s_;
  std::uint32_t idx_;
  ContainerID id_;
};

// Common to every container handle.
class ContainerRef {
 public:
  const ContainerID& id() const { return id_; }
  // Whether the container is reachable from a root: a root always is; a child
  // is not once the map key holding it was overwritten or its element deleted.
  bool is_attached() const;
  // Everything expanded to plain values (texts become strings).
  Value deep_value() const;
  // Child containers appear as `Value::Kind::Container` references.
  Value shallow_value() const;

 protected:
  ContainerRef(std::shared_ptr<detail::DocState> s, std::uint32_t idx, ContainerID id)
      : s_(std::move(s)), idx_(idx), id_(std::move(id)) {}
  std::shared_ptr<detail::DocState> s_;
  std::uint32_t idx_;
  ContainerID id_;
  friend class Container;
  friend class Doc;
};

// Keys resolve concurrent writes by last writer wins: one whole value wins.
class Map : public ContainerRef {
 public:
  [[nodiscard]] CrdtResult<void> set(std::string_view key, Value value);  // plain values only
  [[nodiscard]] CrdtResult<Container> insert_container(std::string_view key, ContainerKind kind);
  [[nodiscard]] CrdtResult<void> remove(std::string_view key);  // absent keys are fine
  // The value under `key`; child containers come back as references.
  std::optional<Value> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const;
  std::vector<std::string> keys() const;  // byte order

 private:
  using ContainerRef::ContainerRef;
  friend class Container;
  friend class Doc;
};

// Concurrent inserts all survive, ordered the same on every replica.
class List : public ContainerRef {
 public:
  [[nodiscard]] CrdtResult<void> insert(std::size_t pos, Value value);  // plain values only
  [[nodiscard]] CrdtResult<void> push(Value value);
  [[nodiscard]] CrdtResult<Container> insert_container(std::size_t pos, ContainerKind kind);
  [[nodiscard]] CrdtResult<Container> push_container(ContainerKind kind);
  [[nodiscard]] CrdtResult<void> remove(std::size_t pos, std::size_t len = 1);
  std::optional<Value> get(std::size_t pos) const;
  std::size_t size() const;

 private:
  using ContainerRef::ContainerRef;
  friend class Container;
  friend class Doc;
};

// A list whose elements keep their identity when moved. Concurrent moves of
// one element converge on the latest move; each element stays in one place.
class MovableList : public ContainerRef {
 public:
  [[nodiscard]] CrdtResult<void> insert(std::size_t pos, Value value);
  [[nodiscard]] CrdtResult<void> push(Value value);
  [[nodiscard]] CrdtResult<Container> insert_container(std::size_t pos, ContainerKind kind);
  [[nodiscard]] CrdtResult<Container> push_container(ContainerKind kind);
  [[nodiscard]] CrdtResult<void> remove(std::size_t pos);
  // The element at `from` ends at index `to` (both below size()).
  [[nodiscard]] CrdtResult<void> move(std::size_t from, std::size_t to);
  std::optional<Value> get(std::size_t pos) const;
  std::size_t size() const;

 private:
  using ContainerRef::ContainerRef;
  friend class Container;
  friend class Doc;
};

// Text addressed in Unicode scalar values (characters).
class Text : public ContainerRef {
 public:
  [[nodiscard]] CrdtResult<void> insert(std::size_t pos, std::string_view utf8);
  [[nodiscard]] CrdtResult<void> remove(std::size_t pos, std::size_t len);
  // Replaces the whole content by a minimal character-level difference.
  [[nodiscard]] CrdtResult<void> update(std::string_view utf8);
  std::string to_string() const;
  std::size_t len_chars() const;
  std::size_t len_utf8() const;

 private:
  using ContainerRef::ContainerRef;
  friend class Container;
  friend class Doc;
};

// One step of a path from a root: a container and where it hangs in its
// parent (the root's name for the first step, a map key, or a list index).
struct PathStep {
  ContainerID container;
  std::variant<std::string, std::size_t> key;
};

// One changed container with its path from the root; the last step is the
// container itself.
struct ContainerDiff {
  ContainerID target;
  std::vector<PathStep> path;
};

enum class EventTrigger { Local, Import };

// Delivered to subscribers on the thread that committed or imported, before
// that call returns. Parents come before their children; containers no longer
// reachable from a root are left out.
struct DocEvent {
  EventTrigger trigger = EventTrigger::Local;
  std::string origin;
  std::vector<ContainerDiff> diffs;
};

using EventCallback = std::function<void(const DocEvent&)>;

// Ends its subscription when dropped (or on `unsubscribe`). A delivery that
// another thread had already begun may still finish afterwards, so a
// callback should own (or share) what it touches.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();
  void unsubscribe();

 private:
  friend class Doc;
  explicit Subscription(std::shared_ptr<detail::SubscriberSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::SubscriberSlot> slot_;
};

enum class BlobMode : std::uint8_t { Snapshot = 1, Updates = 2 };

struct ImportStatus {
  bool applied = false;  // something new entered the document
  bool pending = false;  // changes wait for predecessors that have not arrived
};

// What a blob covers, read without importing it.
struct BlobMeta {
  BlobMode mode = BlobMode::Snapshot;
  VersionVector start;  // per peer, the first counter the blob holds
  VersionVector end;    // the version of the exporting document
  std::size_t changes = 0;
};

// Checks magic, format version and checksum, then reads the header.
[[nodiscard]] CrdtResult<BlobMeta> decode_blob_meta(std::string_view bytes);

// Receives a container's deep value piece by piece, in the order
// `deep_value` would hold it (map keys in byte order, texts as strings),
// without the value being built. `plain` gets a null, bool, number or
// string, or a list or map stored whole as one value (no containers inside).
// A string stored by itself comes to `string` instead, where it lies in the
// document (valid only during the call); unless overridden, it is handed to
// `plain` as a value. It is given every value; a `ValuePicker` chooses.
class DeepVisitor {
 public:
  virtual ~DeepVisitor() = default;
  virtual void plain(const Value& value) = 0;
  virtual void string(std::string_view s) { plain(Value(s)); }
  virtual void text(std::string_view text) = 0;
  virtual void begin_list(std::size_t size) = 0;
  virtual void end_list() = 0;
  virtual void begin_map(std::size_t size) = 0;
  virtual void key(std::string_view key) = 0;
  virtual void end_map() = 0;
  // Whether it is a `ValuePicker`.
  bool picks_values() const { return picks_values_; }

 protected:
  DeepVisitor() = default;

 private:
  friend class ValuePicker;
  bool picks_values_ = false;
};

// A visitor that reads only some of a map's keys: asked after each `key`
// whether the walk gives the value under it. The values it declines,
// containers and all, are passed over unwalked.
class ValuePicker : public DeepVisitor {
 public:
  virtual bool wants_value() = 0;

 protected:
  ValuePicker() { picks_values_ = true; }
};

// The walks of one document while `Doc::read_deep` holds its lock. They
// only read, so any number of threads may walk at once.
class DeepReader {
 public:
  // What Doc::visit_deep gives.
  void visit_deep(const ContainerID& id, DeepVisitor& visitor) const;

 private:
  friend class Doc;
  explicit DeepReader(const detail::DocState& s) : s_(s) {}
  const detail::DocState& s_;
};

class Doc {
 public:
  // A new, empty document with a random peer id.
  static Doc create();

  PeerId peer_id() const;
  // Only before this document made any edit (tests, fixed replicas).
  void set_peer_id(PeerId peer);

  Map get_map(std::string_view root_name) const;
  List get_list(std::string_view root_name) const;
  MovableList get_movable_list(std::string_view root_name) const;
  Text get_text(std::string_view root_name) const;

  // A handle to an existing container (roots always exist); fails with
  // `WrongKind` when the document has no container of that identity.
  [[nodiscard]] CrdtResult<Container> container(const ContainerID& id) const;
  [[nodiscard]] CrdtResult<Map> get_map(const ContainerID& id) const;
  [[nodiscard]] CrdtResult<List> get_list(const ContainerID& id) const;
  [[nodiscard]] CrdtResult<MovableList> get_movable_list(const ContainerID& id) const;
  [[nodiscard]] CrdtResult<Text> get_text(const ContainerID& id) const;
  Value deep_value(const ContainerID& id) const;  // null for unknown ids
  // What deep_value(id) holds, given to `visitor` instead; the document is
  // locked meanwhile, so the visitor must not call back into it.
  void visit_deep(const ContainerID& id, DeepVisitor& visitor) const;
  // Calls `reads` once with the document locked: a reader that walks many
  // containers (from threads of its own, say) takes the lock once. `reads`
  // must not call back into the document otherwise, and edits wait until it
  // returns.
  void read_deep(const std::function<void(const DeepReader&)>& reads) const;

  // Closes the open transaction; subscribers see its changes before this
  // returns. Without edits it does nothing.
  void commit();
  void commit(std::string_view origin);
  std::size_t pending_len() const;  // edits in the open transaction

  // Of committed operations.
  Frontiers frontiers() const;
  VersionVector version() const;

  // Both commit the open transaction first.
  [[nodiscard]] CrdtResult<std::string> export_snapshot() const;
  [[nodiscard]] CrdtResult<std::string> export_updates(const VersionVector& since) const;

  // Commits the open transaction, then applies what is new in the blob.
  // Damaged or inconsistent bytes fail and leave the document unchanged.
  [[nodiscard]] CrdtResult<ImportStatus> import(std::string_view bytes, std::string_view origin = {});

  Subscription subscribe(EventCallback callback) const;

  friend bool operator==(const Doc& a, const Doc& b) { return a.s_ == b.s_; }

 private:
  explicit Doc(std::shared_ptr<detail::DocState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::DocState> s_;
};

}  // namespace tavik::crdt

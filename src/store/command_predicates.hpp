#pragma once
// The two questions the document host's command drain asks while it decides
// a chat document's command entries: was this command carried out already,
// and is this identifier in a given list. Both borrow their data for one
// evaluation and answer the same for the same input.

#include <span>
#include <string>
#include <string_view>

namespace tavik::store {

class DocsStore;

// True when the store recorded the command as carried out. A store failure
// answers false, as for a command not carried out: the drain then treats it
// as new, and the command's own id keeps a repeat harmless.
class ProcessedPredicate {
 public:
  explicit ProcessedPredicate(DocsStore& store) : store_(&store) {}
  bool operator()(std::string_view command_id) const;

 private:
  DocsStore* store_;
};

// True when `id` equals one of the listed identifiers byte for byte.
class MembershipPredicate {
 public:
  explicit MembershipPredicate(std::span<const std::string> ids) : ids_(ids) {}
  bool operator()(std::string_view id) const;

 private:
  std::span<const std::string> ids_;
};

}  // namespace tavik::store

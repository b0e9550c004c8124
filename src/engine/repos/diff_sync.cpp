#include "engine/repos/diff_sync.hpp"

#include "engine/repos/repos.hpp"

namespace tavik::engine {

EngineResult<proto::CheckoutDiff> checkout_diff(CheckoutDiffSync&, const proto::GetCheckoutDiffParams&) {
  return std::unexpected(EngineError::not_available("GetCheckoutDiff"));
}

EngineResult<CheckoutFileDiffText> checkout_file_diff_text(CheckoutDiffSync&,
                                                           const proto::GetCheckoutFileDiffTextRequest&) {
  return std::unexpected(EngineError::not_available("GetCheckoutFileDiffText"));
}

EngineResult<std::string> discard_working_tree(CheckoutDiffSync&, const proto::DiscardWorkingTreeParams&) {
  return std::unexpected(EngineError::not_available("DiscardWorkingTree"));
}

}  // namespace tavik::engine

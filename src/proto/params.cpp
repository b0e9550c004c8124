#include "proto/params.hpp"

namespace tavik::proto::detail {

// A parsed value carries no position, so the bare message is the whole text;
// taking it rather than the display keeps it so if that ever changes.
ParamsError params_error(json::Error error) { return ParamsError{std::move(error.message)}; }

}  // namespace tavik::proto::detail

#pragma once
#include "support/log_capture.hpp"

namespace tavik::store::testing {
using tavik::testing::CapturedEvent;
using tavik::testing::LogCapture;
}  // namespace tavik::store::testing

#pragma once

namespace fixture {

int encode(int value);

}  // namespace fixture

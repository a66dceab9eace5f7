// A stand-in actor context that answers every call with its type's default
// value, for tests that need a context but set no expectations on it.
//
// Declared apart from mock_context.h: including the mock class compiles
// gMock's machinery for each of its methods (about three seconds per
// translation unit), which code that only takes this factory never needs.
#pragma once

#include <memory>

#include "wendrel/actor/context.h"

namespace wendrel::actor::testing {

// A NiceMock<MockContext> with no expectations: every call answers its
// type's default value without a warning.
std::shared_ptr<Context> NewNiceMockContext();

}  // namespace wendrel::actor::testing

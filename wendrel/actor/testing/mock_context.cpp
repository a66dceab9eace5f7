/*
 * Instantiates the mock context in one place and hands it out as a plain Context.
 */
#include "wendrel/actor/testing/mock_context.h"

namespace wendrel::actor::testing {

MockContext::MockContext() = default;
MockContext::~MockContext() = default;

std::shared_ptr<Context> NewNiceMockContext() { return std::make_shared<::testing::NiceMock<MockContext>>(); }

}  // namespace wendrel::actor::testing

// A gMock Context for tests of actor code.
//
// The mock's constructor and destructor are defined in mock_context.cpp, so
// its methods and virtual table are compiled once, there, and not in every
// test that includes this header (gMock's mock methods are costly to
// compile: done per test file they added seconds to each). Code that only
// needs a context that answers nothing includes nice_context.h and takes
// NewNiceMockContext(), which does not compile the mock at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>

#include "wendrel/actor/context.h"
#include "wendrel/actor/domain.h"
#include "wendrel/actor/handler.h"
#include "wendrel/actor/props.h"
#include "wendrel/actor/testing/nice_context.h"

namespace wendrel::actor::testing {

class MockContext : public Context {
 public:
  MockContext();
  ~MockContext() override;

  MOCK_METHOD(zarvo::base::Status, After, (concurrency::Duration, std::string_view, const zarvo::schema::Any&),
              (override));
  MOCK_METHOD(zarvo::base::Status, AttachComponent,
              (std::string_view, std::uint64_t, const zarvo::schema::Any&, const RegisterOptions&), (override));
  MOCK_METHOD(std::string, CallID, (), (override));
  MOCK_METHOD(RefPtr, Caller, (), (override));
  MOCK_METHOD(std::vector<RefPtr>, Children, (), (override));
  MOCK_METHOD(ClockPtr, Clock, (), (override));
  MOCK_METHOD(CodecPtr, Codec, (), (override));
  MOCK_METHOD(zarvo::base::Status, Destroy, (const RefPtr&), (override));
  MOCK_METHOD(concurrency::Signal, Done, (), (override));
  MOCK_METHOD(zarvo::base::Status, EmitEvent, (std::string_view, const zarvo::schema::Any&), (override));
  MOCK_METHOD(int, EventSubscriberCount, (std::string_view), (override));
  MOCK_METHOD(bool, HasEventSubscribers, (std::string_view), (override));
  MOCK_METHOD(id::Identity, Identity, (), (override));
  MOCK_METHOD(concurrency::ContextPtr, Lifecycle, (), (override));
  MOCK_METHOD(LoggerPtr, Logger, (), (override));
  MOCK_METHOD(RefPtr, LookupID, (const id::ActorID&), (override));
  MOCK_METHOD(RefPtr, LookupService, (std::string_view), (override));
  using Context::MarkFailed;
  MOCK_METHOD(zarvo::base::Status, MarkFailed, (const zarvo::base::Error&, const OwnedTargets&), (override));
  MOCK_METHOD(std::string, Namespace, (), (override));
  MOCK_METHOD(id::ActorID, NewID, (), (override));
  MOCK_METHOD(RefPtr, Parent, (), (override));
  MOCK_METHOD(PlannerPtr, Planner, (), (override));
  MOCK_METHOD(zarvo::base::Status, Register, (std::string_view, Handler, const RegisterOptions&), (override));
  MOCK_METHOD(DomainHandle, RegisterDomain, (std::string_view), (override));
  MOCK_METHOD(zarvo::base::Status, RegisterEventKind,
              (std::string_view, const zarvo::schema::Any&, const RegisterOptions&), (override));
  MOCK_METHOD(zarvo::base::Status, RegisterLoop, (std::string_view, HandlerMode), (override));
  MOCK_METHOD(zarvo::base::Status, RegisterScript,
              (std::string_view, std::string_view, HandlerMode, const RegisterOptions&), (override));
  MOCK_METHOD(zarvo::base::Status, RegisterTimer, (std::string_view, const RegisterOptions&), (override));
  MOCK_METHOD(RegistryPtr, Resources, (), (override));
  MOCK_METHOD(RefPtr, Root, (), (override));
  MOCK_METHOD(ReaderPtr, Schemas, (), (override));
  MOCK_METHOD(RefPtr, Self, (), (override));
  MOCK_METHOD(zarvo::base::Result<RefPtr>, Spawn, (const Props&, std::string_view), (override));
  MOCK_METHOD(zarvo::base::Status, Stop, (const RefPtr&), (override));
  MOCK_METHOD(zarvo::base::Result<concurrency::CancelFunc>, SubscribeEventKind, (std::string_view, EventCallback),
              (override));
  MOCK_METHOD(void, Unwatch, (const RefPtr&), (override));
  MOCK_METHOD(zarvo::base::Status, Watch, (const RefPtr&, std::vector<WatchKind>), (override));
};

}  // namespace wendrel::actor::testing

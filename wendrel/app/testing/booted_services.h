// A container booted with a few services under a scripted root, for the
// tests of one actor as the program runs it: boot it with these actors,
// call them as an outside caller of a given role, stop it.
//
// The header only declares: the container, its options and the actors are
// named by pointer, so a test file that includes it pays for none of the
// container's headers, and the boot code is compiled once, in this
// library, for every test program that uses it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo/base/error.h"
#include "zarvo/schema/native_type.h"

namespace wendrel::actor {
class Actor;
class Context;
class Ref;
}  // namespace wendrel::actor

namespace wendrel::app {
class App;
struct Config;
}  // namespace wendrel::app

namespace wendrel::app::testing {

struct Booted;

// One actor the root spawns, in the order given.
struct Service {
  std::string name;  // its name under the root
  std::function<std::shared_ptr<actor::Actor>()> make;
  std::string id;        // its fixed actor id in hex; empty: a fresh one
  bool planner = false;  // spawned with a planner
};

struct BootSetup {
  std::vector<Service> services;
  // Runs in the root's start after the services have spawned; a failure
  // fails the boot.
  std::function<zarvo::base::Status(const std::shared_ptr<actor::Context>&)> then;
  // More container options (a clock, a log hook ...), after the root.
  std::vector<std::function<void(Config&)>> options;
};

// The container runs from construction until Stop or destruction; the
// boot is over (every service started or the test failed) when the
// constructor returns. Lookup, Call and Root may be used from any thread
// until Stop, which the owning test calls once no call is in flight.
class BootedServices {
 public:
  explicit BootedServices(BootSetup setup);
  ~BootedServices();
  BootedServices(const BootedServices&) = delete;
  BootedServices& operator=(const BootedServices&) = delete;

  // The service published under `name`; null when there is none.
  std::shared_ptr<actor::Ref> Lookup(std::string_view name) const;

  // Calls `call_id` on `to` with that role (and subject, when one is
  // given), from `caller` or else as an outside caller, and waits for the
  // final answer. A failure carries the handler's error text without the
  // prefix the call adds.
  zarvo::base::Result<zarvo::schema::Any> Call(const std::shared_ptr<actor::Ref>& to, std::string_view call_id,
                                               const zarvo::schema::Any& payload, std::string_view role = "admin",
                                               std::string_view subject = {},
                                               const std::shared_ptr<actor::Ref>& caller = nullptr) const;

  // The root's context once it has started; null before.
  std::shared_ptr<actor::Context> Root() const;
  std::shared_ptr<App> app() const;

  // Shuts the container down and waits for it; a second call does nothing.
  void Stop();

 private:
  struct RootBox;
  std::shared_ptr<RootBox> root_;
  std::unique_ptr<Booted> booted_;
};

// Reads a JSON value of type `t` from an answer into *target: the answer's
// own value when it holds one of that type, its bytes when it holds raw
// JSON, else its JSON text.
zarvo::base::Status DecodeAnswer(const zarvo::schema::Any& v, const zarvo::schema::NativeType* t, void* target);

// The answer as a T; a test failure (and a default T) when it is not one.
template <class T>
T As(const zarvo::schema::Any& v) {
  if (const T* t = v.Get<T>()) return *t;
  T out{};
  zarvo::base::Status st = DecodeAnswer(v, zarvo::schema::TypeOf<T>(), &out);
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

}  // namespace wendrel::app::testing

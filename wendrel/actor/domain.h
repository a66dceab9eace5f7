// The handle of a service domain an actor declared with RegisterDomain.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "zarvo/base/error.h"

namespace wendrel::actor {

// A value. Exposing makes the actor findable under the domain's name (as a
// global service, or as a service scoped to its descendants). A handle made
// without operations (an absent handle, or one returned by a context that
// records no domains) exposes nothing and succeeds.
class DomainHandle {
 public:
  using ExposeFunc = std::function<zarvo::base::Status(std::string_view name)>;

  DomainHandle() = default;
  DomainHandle(std::string name, ExposeFunc expose, ExposeFunc expose_children);

  // The domain's name; empty for an absent handle.
  const std::string& Name() const { return name_; }
  // Runs the expose operation with the name; succeeds when there is none.
  zarvo::base::Status Expose() const;
  // Runs the expose-to-children operation with the name; succeeds when there
  // is none.
  zarvo::base::Status ExposeChildren() const;

 private:
  std::string name_;
  ExposeFunc expose_;
  ExposeFunc expose_children_;
};

}  // namespace wendrel::actor

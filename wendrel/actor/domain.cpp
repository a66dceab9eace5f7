#include "wendrel/actor/domain.h"

#include <utility>

namespace wendrel::actor {

DomainHandle::DomainHandle(std::string name, ExposeFunc expose, ExposeFunc expose_children)
    : name_(std::move(name)), expose_(std::move(expose)), expose_children_(std::move(expose_children)) {}

zarvo::base::Status DomainHandle::Expose() const {
  if (!expose_) return {};
  return expose_(name_);
}

zarvo::base::Status DomainHandle::ExposeChildren() const {
  if (!expose_children_) return {};
  return expose_children_(name_);
}

}  // namespace wendrel::actor

#include "wendrel/actor/actor.h"

namespace wendrel::actor {

zarvo::base::Status Base::OnInit(const ContextPtr&) { return {}; }
zarvo::base::Status Base::OnStart(const ContextPtr&) { return {}; }
zarvo::base::Status Base::OnStop(const ContextPtr&) { return {}; }
zarvo::base::Status Base::OnDestroy(const ContextPtr&) { return {}; }
std::string Base::Type() const { return {}; }

}  // namespace wendrel::actor

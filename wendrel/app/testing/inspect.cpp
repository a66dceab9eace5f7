// The container's internals read on behalf of tests.
#include "wendrel/app/testing/inspect.h"

#include "wendrel/app/app_impl.h"
#include "wendrel/internal/cell/cell.h"
#include "wendrel/internal/handler/run.h"

namespace wendrel::app::testing {

bool ActorStarted(const std::shared_ptr<App>& app, const id::ActorID& id) {
  const auto impl = std::dynamic_pointer_cast<AppImpl>(app);
  // The cast yields null both for a null app and for an App that is not an AppImpl, so either one
  // reads as not started.
  if (!impl) return false;
  const std::shared_ptr<internal::cell::Cell> cell = impl->GetCell(id);
  return cell && cell->IsStarted();
}

std::string WithoutHandlerErrorPrefix(std::string text) {
  const std::string_view prefix = internal::handler::kHandlerErrorPrefix;
  // Strips one prefix at most: text that carries it twice, as "P: P: boom", keeps the inner one
  // and gives "P: boom".
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace wendrel::app::testing

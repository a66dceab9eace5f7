// The workspace's calls about the person at the workbench: who the caller
// is, the preference table, the command shell choice and the layout of the
// workbench window.
//
// The preference table and the window layout are the workspace's stored
// state, read at its start and published with its components, so the wing
// reads and changes them only through the sources the workspace hands in;
// each source takes the workspace's lock for its own duration, and the wing
// holds no lock across a call.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "pkg/actor/workspace/core/handler_map.h"
#include "pkg/domain/gen/workspace_part1.h"
#include "pkg/domain/gen/workspace_part2.h"

namespace quillnest::workspace {

class ShellAccess;  // preferences/preferences.h

class PreferencesWing {
 public:
  // What the wing reads and changes of the workspace. Implemented by the
  // workspace's shell.
  class Sources {
   public:
    virtual ~Sources() = default;
    // The workspace's actor id.
    virtual std::string ActorID() = 0;
    // The workspace's shell operations; safe from any thread.
    virtual ShellAccess& Shell() = 0;
    // A copy of the stored preference table.
    virtual domain::AccountPreferencesSnapshot Prefs() = 0;
    // Applies a change to the stored preference table under the
    // workspace's lock, saves it (a failed save is logged) and returns the
    // table as changed.
    virtual domain::AccountPreferencesSnapshot ChangePrefs(
        const std::function<void(domain::AccountPreferencesSnapshot&)>& change) = 0;
    // Stores `kind` as the chosen shell, applies it and pushes the shell's
    // environment into every kind configuration, saving both, under the
    // workspace's lock.
    virtual void ChooseShell(const std::string& kind) = 0;
    // A copy of the stored window layout.
    virtual domain::WorkspaceUIModel UI() = 0;
    // Applies a change to the stored window layout under the workspace's
    // lock, saves it (a failed save is logged) and returns it as changed.
    virtual domain::WorkspaceUIModel ChangeUI(const std::function<void(domain::WorkspaceUIModel&)>& change) = 0;
  };

  explicit PreferencesWing(Sources& sources) : sources_(sources) {}

  // Adds the handlers of the identity, preference, shell and layout calls
  // under their call ids.
  void AddHandlers(HandlerMap& h);

 private:
  Sources& sources_;
};

}  // namespace quillnest::workspace

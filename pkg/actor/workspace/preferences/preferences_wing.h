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
  // What the wing reads and changes of the workspace.
  struct Sources {
    // The workspace's actor id.
    std::function<std::string()> actor_id;
    // The workspace's shell operations; safe from any thread.
    std::function<ShellAccess&()> shell;
    // A copy of the stored preference table.
    std::function<domain::AccountPreferencesSnapshot()> prefs;
    // Applies a change to the stored preference table under the
    // workspace's lock, saves it (a failed save is logged) and returns the
    // table as changed.
    std::function<domain::AccountPreferencesSnapshot(
        const std::function<void(domain::AccountPreferencesSnapshot&)>& change)>
        change_prefs;
    // Stores `kind` as the chosen shell, applies it and pushes the shell's
    // environment into every kind configuration, saving both, under the
    // workspace's lock.
    std::function<void(const std::string& kind)> choose_shell;
    // A copy of the stored window layout.
    std::function<domain::WorkspaceUIModel()> ui;
    // Applies a change to the stored window layout under the workspace's
    // lock, saves it (a failed save is logged) and returns it as changed.
    std::function<domain::WorkspaceUIModel(const std::function<void(domain::WorkspaceUIModel&)>& change)>
        change_ui;
  };

  explicit PreferencesWing(Sources sources) : sources_(std::move(sources)) {}

  // Adds the handlers of the identity, preference, shell and layout calls
  // under their call ids.
  void AddHandlers(HandlerMap& h);

 private:
  const Sources sources_;
};

}  // namespace quillnest::workspace

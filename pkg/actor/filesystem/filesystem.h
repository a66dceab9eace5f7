// The filesystem actor: the system service "filesystem" over the user's own
// folders, outside any single project. It lists folders, reads text windows,
// byte chunks and small files as base64, creates files, writes bytes, edits
// files by exact text and removes after a preview.
//
// Its one piece of state is the list of allowed roots: the folders of every
// mounted project and of their mounts, pulled from the workspace at start
// and replaced whole by every "filesystem.sync_roots" push. Relative paths
// resolve against the first non-empty root. The program's data folder is
// refused to every call, but for the system meta project's folder and the
// projects' worktree checkouts.
//
// What a call reaches is decided by who it is for, whoever passed it on,
// and on disk. The program's own calls and an administrator read anywhere;
// an agent reads inside its own roots (its bound worktree, else its
// project's roots, asked of the workspace and the project); a developer,
// operator or viewer inside the allowed roots; an unknown role nowhere. A
// viewer and an unknown role change nothing. Every other change (write,
// byte write, edit, removal) stays inside the same roots; an administrator
// outside the allowed roots is asked to confirm, the program's own calls
// are not asked. A confirmation takes a read or a change beyond the roots
// only where it stands as the user's answer (pkg/policy/confirm.h): an
// administrator's, or the one an agent's permission step stamps.
//
// A plug-in's calls, which the plug-in host makes under the plug-in's own
// identity (pkg/pluginreach), are confined: a read or write lands only
// inside the folders the host vouches for that plug-in (its bound project's
// roots and its app folder), never in the data folder, with no Confirm to
// pass them; every other call refuses them.
//
// Every call but the push is stateless and runs concurrently. The roots are
// read under a reader/writer lock held only to copy them; changing calls of
// one resolved path are kept in sequence by a per-path lock. An agent's
// roots are asked on the task of its call, with no lock held.
#pragma once

#include <memory>
#include <string>

#include "wendrel/actor/actor.h"

namespace quillnest::filesystem {

struct Options {
  // The program's resolved data folder; empty: no data-folder fence.
  std::string data_dir;
  // The system meta project's folder (<data folder>/data), open to calls.
  std::string system_project_dir;
  // The actors' data folder (<data folder>/.actors); worktree checkouts
  // below it, at project/<id>/worktree/<name>, are open to calls.
  std::string actor_data_dir;
};

// Options from the installation's settings.
Options OptionsFromConfig();

class Actor final : public wendrel::actor::Base {
 public:
  explicit Actor(Options options = {});
  ~Actor() override;

  zarvo::base::Status OnStart(const wendrel::actor::ContextPtr& ctx) override;
  zarvo::base::Status OnStop(const wendrel::actor::ContextPtr&) override { return {}; }
  std::string Type() const override;

  struct Service;

 private:
  std::shared_ptr<Service> service_;
};

wendrel::actor::ActorPtr NewActor();

}  // namespace quillnest::filesystem

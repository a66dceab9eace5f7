// The whitelisted edit commands of the puppet document. A request
// (kind, target, text parameters) is turned into a typed command once;
// the command is then checked against a copy of the document and applied
// to the document itself, so a refused command never changes anything.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/domain/gen/puppet.h"
#include "zarvo/base/error.h"

namespace quillnest::puppeteditor::edit {

// What an applied command touched and how it reads in the revision log.
struct Applied {
  std::vector<std::string> affected_guids;
  std::string summary;
};

class EditCommand {
 public:
  virtual ~EditCommand() = default;
  // Checks the command against the document without changing it.
  virtual zarvo::base::Status CanExecute(const domain::PuppetDocument& doc) const = 0;
  // Changes the document in place; call only after CanExecute succeeded.
  virtual Applied Execute(domain::PuppetDocument& doc) const = 0;
  // The kind stored as the revision's CommandKind.
  virtual std::string_view Kind() const = 0;
};

// A mesh generated from a node's texture, with the texture's size.
struct GeneratedMesh {
  domain::PuppetMesh mesh;
  int width = 0;
  int height = 0;
};

// Generates the mesh of the node `target` from its committed texture with
// the sampling preset named `preset` (empty for the default); its error is
// the refusal text. The owner supplies it, since it reads the asset list
// and the project folders.
using MeshGenerator =
    std::function<zarvo::base::Result<GeneratedMesh>(std::string_view target, std::string_view preset)>;

// Builds the typed form of a command: the node commands (set_node_name,
// set_node_enabled, set_node_z, set_node_mesh, generate_node_mesh) and the
// parameter commands. Kinds match exactly, letter case included; an
// unknown kind or a malformed parameter is an error whose text is the
// refusal the caller reports. generate_node_mesh runs `generate` while it
// is built; without one it is refused.
zarvo::base::Result<std::unique_ptr<EditCommand>> BuildEditCommand(const domain::PuppetEditCommand& command,
                                                                   const MeshGenerator& generate = {});

// A parsed mesh parameter: either a mesh to set or the order to clear it.
struct MeshParam {
  domain::PuppetMesh mesh;
  bool clear = false;
};

// Parses and checks the JSON text of a mesh (Vertices, Indices, UVs).
// An empty object or null clears the mesh.
zarvo::base::Result<MeshParam> ParseMeshParam(std::string_view text);

// The first node in pre-order whose Guid equals `guid`, or null.
domain::PuppetNode* FindNode(domain::PuppetNode& root, std::string_view guid);
const domain::PuppetNode* FindNode(const domain::PuppetNode& root, std::string_view guid);

}  // namespace quillnest::puppeteditor::edit

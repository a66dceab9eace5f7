/*
 * Turns an edit request, a kind with string parameters, into a command object that changes a
 * puppet node. BuildEditCommand parses and checks the parameters first, so a malformed request
 * yields an error instead of a command; mesh generation also happens at that point, and the
 * command stores its result. The document comes in later: CanExecute looks for the target node,
 * and Execute changes it and returns a summary. Execute relies on the target being present, so
 * CanExecute has to succeed on the same document beforehand. Kinds not built here go to
 * BuildParamEditCommand if IsParamCommandKind accepts them.
 */
#include "pkg/actor/puppeteditor/edit/commands.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "pkg/actor/puppeteditor/edit/params.h"
#include "pkg/actor/puppeteditor/edit/values.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::puppeteditor::edit {
namespace {

namespace zb = zarvo::base;
using domain::PuppetDocument;
using domain::PuppetNode;

zb::Error Fail(std::string text) { return zb::Error(std::move(text)); }

// The value under `key`, or none when the key is absent.
std::optional<std::string> Param(const std::map<std::string, std::string>& params, const std::string& key) {
  // An absent key stays distinct from an empty value, so callers decide whether empty text is
  // acceptable.
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// The shared shape of the node commands: find the target, refuse with the
// kind's not-found text, change one field and describe the change.
class NodeCommand : public EditCommand {
 public:
  NodeCommand(std::string kind, std::string target) : kind_(std::move(kind)), target_(std::move(target)) {}
  zb::Status CanExecute(const PuppetDocument& doc) const override {
    if (FindNode(doc.Root, target_) == nullptr) {
      return std::unexpected(Fail(fmt::format("{}: node {} not found", kind_, zb::Quote(target_))));
    }
    return {};
  }
  Applied Execute(PuppetDocument& doc) const override {
    // The node is looked up again because the command keeps a guid, not a pointer into a document.
    // The result is dereferenced unchecked, hence the need for CanExecute.
    PuppetNode* node = FindNode(doc.Root, target_);
    // Change makes the edit while the summary is being built, giving for example "set_node_z abc:
    // 0 -> 5" for target abc.
    return Applied{{target_}, fmt::format("{} {}: {}", kind_, target_, Change(*node))};
  }
  // The view points into this command and must not outlive it.
  std::string_view Kind() const override { return kind_; }

 protected:
  // Changes the node and returns the summary's tail.
  virtual std::string Change(PuppetNode& node) const = 0;

 private:
  std::string kind_;
  std::string target_;
};

class SetNodeNameCmd final : public NodeCommand {
 public:
  SetNodeNameCmd(std::string target, std::string name)
      : NodeCommand("set_node_name", std::move(target)), name_(std::move(name)) {}

 private:
  std::string Change(PuppetNode& node) const override {
    // The exchange stores the new name and hands back the old one, which the summary still needs.
    std::string old = std::exchange(node.Name, name_);
    return fmt::format("{} -> {}", zb::Quote(old), zb::Quote(name_));
  }
  std::string name_;
};

class SetNodeEnabledCmd final : public NodeCommand {
 public:
  SetNodeEnabledCmd(std::string target, bool enabled)
      : NodeCommand("set_node_enabled", std::move(target)), enabled_(enabled) {}

 private:
  std::string Change(PuppetNode& node) const override {
    bool old = std::exchange(node.Enabled, enabled_);
    return fmt::format("{} -> {}", old, enabled_);
  }
  bool enabled_;
};

class SetNodeZCmd final : public NodeCommand {
 public:
  SetNodeZCmd(std::string target, std::int32_t z) : NodeCommand("set_node_z", std::move(target)), z_(z) {}

 private:
  std::string Change(PuppetNode& node) const override {
    std::int32_t old = std::exchange(node.Z, z_);
    return fmt::format("{} -> {}", old, z_);
  }
  std::int32_t z_;
};

class SetNodeMeshCmd final : public NodeCommand {
 public:
  SetNodeMeshCmd(std::string target, MeshParam mesh)
      : NodeCommand("set_node_mesh", std::move(target)), mesh_(std::move(mesh)) {}

 private:
  std::string Change(PuppetNode& node) const override {
    // ParseMeshParam sets this flag for a mesh with no data; the node then loses its mesh instead
    // of holding an empty one.
    if (mesh_.clear) {
      node.Mesh.reset();
      return "cleared mesh";
    }
    // Copied rather than moved, as Execute is const and the command keeps its own mesh.
    node.Mesh = mesh_.mesh;
    // Vertices is a flat x, y list and Indices a flat list of triples: 8 coordinates and 6 indices
    // read as 4 vertices, 2 triangles.
    return fmt::format("{} vertices, {} triangles", mesh_.mesh.Vertices.size() / 2, mesh_.mesh.Indices.size() / 3);
  }
  MeshParam mesh_;
};

class GenerateNodeMeshCmd final : public NodeCommand {
 public:
  GenerateNodeMeshCmd(std::string target, std::string method, GeneratedMesh mesh)
      : NodeCommand("generate_node_mesh", std::move(target)), method_(std::move(method)), mesh_(std::move(mesh)) {}

 private:
  std::string Change(PuppetNode& node) const override {
    node.Mesh = mesh_.mesh;
    // The texture size and the method serve the summary alone. An omitted method prints as nothing
    // after "method=".
    return fmt::format("{} vertices, {} triangles from {}x{} texture (method={})", mesh_.mesh.Vertices.size() / 2,
                       mesh_.mesh.Indices.size() / 3, mesh_.width, mesh_.height, method_);
  }
  std::string method_;
  GeneratedMesh mesh_;
};

// Depth-first, a node before its children, so the first match in that order wins if a guid occurs
// twice.
template <class T>
const T* FindIn(const T& node, std::string_view guid) {
  if (node.Guid == guid) return &node;
  for (const T& child : node.Children) {
    if (const T* hit = FindIn(child, guid)) return hit;
  }
  return nullptr;
}

}  // namespace

const PuppetNode* FindNode(const PuppetNode& root, std::string_view guid) { return FindIn(root, guid); }

PuppetNode* FindNode(PuppetNode& root, std::string_view guid) {
  // The cast is legitimate because the root came in as non-const; it lets both overloads share one
  // search. The pointer refers into the tree and can dangle once nodes are added or removed.
  return const_cast<PuppetNode*>(FindIn(static_cast<const PuppetNode&>(root), guid));
}

zb::Result<MeshParam> ParseMeshParam(std::string_view text) {
  MeshParam out;
  if (auto st = zarvo::transport::UnmarshalJSON(text, out.mesh); !st) {
    return std::unexpected(zb::Error::Prefix("set_node_mesh: param \"mesh\" is not valid PuppetMesh JSON", st.error()));
  }
  const auto& m = out.mesh;
  const std::size_t v = m.Vertices.size(), u = m.UVs.size(), i = m.Indices.size();
  if (v % 2 != 0)
    return std::unexpected(Fail(fmt::format("set_node_mesh: Vertices length {} is not an even (x,y) pair list", v)));
  if (u % 2 != 0)
    return std::unexpected(Fail(fmt::format("set_node_mesh: UVs length {} is not an even (u,v) pair list", u)));
  // All three lists empty is a request to clear the mesh, not an error. This has to come before
  // the minimum-size check, which would refuse it.
  if (v == 0) {
    if (u == 0 && i == 0) {
      out.clear = true;
      return out;
    }
    return std::unexpected(Fail("set_node_mesh: mesh has UVs/Indices but no Vertices"));
  }
  if (v < 6) return std::unexpected(Fail(fmt::format("set_node_mesh: mesh needs at least 3 vertices, got {}", v / 2)));
  // UVs may be left out, but if present they need one pair per vertex.
  if (u != 0 && u != v) {
    return std::unexpected(Fail(fmt::format("set_node_mesh: UVs length {} does not match Vertices length {}", u, v)));
  }
  if (i % 3 != 0)
    return std::unexpected(Fail(fmt::format("set_node_mesh: Indices length {} is not a triangle triple list", i)));
  // Signed and 64-bit, so comparing with a signed index converts nothing to unsigned. For 8
  // coordinates the count is 4 and indices 0 to 3 pass; an empty index list passes too.
  const auto count = static_cast<std::int64_t>(v / 2);
  for (std::int32_t index : m.Indices) {
    if (index < 0 || index >= count) {
      return std::unexpected(Fail(fmt::format("set_node_mesh: index {} out of range (0..{})", index, count - 1)));
    }
  }
  return out;
}

zb::Result<std::unique_ptr<EditCommand>> BuildEditCommand(const domain::PuppetEditCommand& command,
                                                          const MeshGenerator& generate) {
  // Only the guid's presence is checked here; whether such a node exists is left to CanExecute.
  if (command.TargetGuid.empty()) return std::unexpected(Fail("puppet.edit: TargetGuid must not be empty"));
  const auto& params = command.Params;
  const std::string& target = command.TargetGuid;
  const std::string& kind = command.Kind;
  if (kind == "set_node_z") {
    auto z = Param(params, "z");
    if (!z) return std::unexpected(Fail("set_node_z: missing param \"z\""));
    auto parsed = ParseInt32(*z);
    if (!parsed)
      return std::unexpected(
          zb::Error::Prefix(fmt::format("set_node_z: invalid param \"z\"={}", zb::Quote(*z)), parsed.error()));
    return std::make_unique<SetNodeZCmd>(target, *parsed);
  }
  if (kind == "set_node_name") {
    auto name = Param(params, "name");
    if (!name || name->empty()) return std::unexpected(Fail("set_node_name: missing or empty param \"name\""));
    return std::make_unique<SetNodeNameCmd>(target, *name);
  }
  if (kind == "set_node_enabled") {
    auto enabled = Param(params, "enabled");
    if (!enabled) return std::unexpected(Fail("set_node_enabled: missing param \"enabled\""));
    auto parsed = ParseBool(*enabled);
    if (!parsed) {
      return std::unexpected(zb::Error::Prefix(
          fmt::format("set_node_enabled: invalid param \"enabled\"={}", zb::Quote(*enabled)), parsed.error()));
    }
    return std::make_unique<SetNodeEnabledCmd>(target, *parsed);
  }
  if (kind == "set_node_mesh") {
    auto mesh = Param(params, "mesh");
    // Trimming serves this blank test only; the parser gets the text as it was given.
    if (!mesh || zb::TrimSpace(*mesh).empty()) return std::unexpected(Fail("set_node_mesh: missing param \"mesh\""));
    auto parsed = ParseMeshParam(*mesh);
    // Passed on unchanged, since ParseMeshParam already puts the command kind in its messages.
    if (!parsed) return std::unexpected(parsed.error());
    return std::make_unique<SetNodeMeshCmd>(target, std::move(*parsed));
  }
  if (kind == "generate_node_mesh") {
    const std::string method = Param(params, "method").value_or("");
    // An empty method is accepted like "contour", but is stored as given.
    if (!method.empty() && method != "contour") {
      return std::unexpected(Fail(
          fmt::format("generate_node_mesh: unknown method {} (only \"contour\" is implemented)", zb::Quote(method))));
    }
    if (!generate) return std::unexpected(Fail("generate_node_mesh: no project roots available"));
    // The generator runs while the command is being built, so its failure is reported before any
    // node changes. A missing preset reaches it as an empty string.
    auto mesh = generate(target, Param(params, "preset").value_or(""));
    if (!mesh) return std::unexpected(mesh.error());
    return std::make_unique<GenerateNodeMeshCmd>(target, method, std::move(*mesh));
  }
  if (IsParamCommandKind(kind)) return BuildParamEditCommand(command);
  return std::unexpected(Fail(fmt::format("puppet.edit: unknown command kind {}", zb::Quote(kind))));
}

}  // namespace quillnest::puppeteditor::edit

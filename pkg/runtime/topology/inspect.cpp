// Actor inspection documents.
#include "pkg/runtime/topology/inspect.h"

#include <fmt/format.h>

#include "pkg/runtime/topology/app_source.h"
#include "pkg/runtime/topology/cards.h"
#include "pkg/runtime/topology/readers.h"
#include "wendrel/actor/context.h"
#include "wendrel/app/app.h"
#include "wendrel/invoke/call.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

// Records are built with designated initializers naming only the fields
// that matter here.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::topology {

namespace zs = zarvo::schema;
namespace zt = zarvo::transport;
namespace wa = wendrel::actor;
namespace wc = wendrel::concurrency;

namespace {

// The views are copied into strings, so the document does not depend on the caller's buffers.
domain::InspectRef RefOf(std::string_view kind, std::string_view id, const Scope& scope) {
  return {.Kind = std::string(kind), .ID = std::string(id), .Scope = scope};
}

// Asks the actor `id` for its pages, waiting at most kInspectPagesTimeout.
std::vector<domain::InspectPage> PagesOf(const std::shared_ptr<wa::PureContext>& ctx, std::string_view id) {
  // Every failure from here on, be it a bad id, an unknown actor, a failed call or a timeout,
  // gives an empty list, which the caller cannot tell from an actor without pages.
  if (!ctx || id.empty()) return {};
  auto parsed = ParseActorID(id);
  if (!parsed) return {};
  wa::RefPtr ref = ctx->LookupID(*parsed);
  if (!ref) return {};
  // One deadline covers both the call and the wait for its final value, so the two together share
  // the limit.
  auto [deadline, cancel] = wc::WithTimeout(ctx->Lifecycle(), kInspectPagesTimeout);
  std::vector<domain::InspectPage> pages;
  zarvo::base::Result<wa::CallPtr> call = ref->Invoke(deadline, kCallInspectPages, zs::Any());
  if (call && *call) {
    zarvo::base::Result<zs::Any> value = (*call)->Final(deadline);
    if (value && !value->IsNil()) pages = DecodeInspectPages(*value);
    (void)(*call)->Close();
  }
  // Reached whether or not the call succeeded, as nothing returns after the deadline is made. An
  // early return added above would have to cancel too.
  cancel();
  return pages;
}

}  // namespace

// Nested rows are converted by recursion, to whatever depth the card has. Truncate is not carried
// over.
domain::InspectRow CardRowToInspectRow(const domain::TopologyCardRow& row) {
  domain::InspectRow out{
      .Label = row.Label, .Value = row.Value, .Mono = row.Mono, .Badge = row.Badge, .Tooltip = row.Tooltip};
  for (const auto& child : row.ExpandedRows) out.ExpandedRows.push_back(CardRowToInspectRow(child));
  return out;
}

std::vector<domain::InspectSection> CardToInspectSections(const domain::TopologyCard& card) {
  std::vector<domain::InspectSection> sections;
  for (const auto& s : card.DetailSections) {
    // The card's Key becomes the section's ID, by which InspectActorNode later finds the "basic"
    // section.
    domain::InspectSection section{.Type = "kv", .ID = s.Key, .Title = s.Title};
    for (const auto& row : s.Rows) section.Rows.push_back(CardRowToInspectRow(row));
    sections.push_back(std::move(section));
  }
  return sections;
}

// Accepts three forms: JSON bytes, the response record itself, or another record, which is written
// to JSON and read back so that its fields are matched by key. Nil, empty bytes and failed
// conversions give no pages.
std::vector<domain::InspectPage> DecodeInspectPages(const zs::Any& value) {
  domain::InspectPagesResp resp;
  if (const zs::Bytes* bytes = value.Get<zs::Bytes>()) {
    // A failed parse returns a fresh empty list, so items read before the error are never passed
    // on.
    if (bytes->empty() || !zt::UnmarshalJSON(bytes->view(), resp)) return {};
    return resp.Items;
  }
  if (const auto* direct = value.Get<domain::InspectPagesResp>()) return direct->Items;
  if (value.IsNil()) return {};
  zarvo::base::Result<std::string> json = zt::MarshalJSON(value.Type(), value.Data());
  if (!json || !zt::UnmarshalJSON(*json, resp)) return {};
  return resp.Items;
}

// For id "w1" and kind "tool" the title is "w1 (tool)". Sections, pages and actions stay empty.
domain::InspectDocument PlaceholderDocument(std::string_view kind, std::string_view id, const Scope& scope) {
  return {.Ref = RefOf(kind, id, scope),
          .Title = fmt::format("{} ({})", id, kind),
          .Summary = fmt::format("Inspector not yet implemented for kind {}", zarvo::base::Quote(kind))};
}

domain::InspectDocument InspectActorNode(const std::shared_ptr<wa::PureContext>& ctx, Provider& topology,
                                         std::string_view kind, std::string_view id, const Scope& scope) {
  domain::InspectDocument doc{.Ref = RefOf(kind, id, scope)};
  // `found` points into this local list, so the list must stay unmodified until the function
  // returns.
  std::vector<ActorNode> actors = topology.Snapshot();
  const ActorNode* found = nullptr;
  for (const ActorNode& a : actors) {
    if (a.ID == id) {
      found = &a;
      break;
    }
  }
  // An id missing from the snapshot is no error: the document carries the id as its title, and no
  // status or sections.
  if (found == nullptr) {
    doc.Title = std::string(id);
    doc.Subtitle = "external node";
    return doc;
  }
  std::shared_ptr<wendrel::app::App> app = topology.App();
  // Without an app the store is null, and the readers below are handed that null pointer.
  std::shared_ptr<wendrel::projection::StoreImpl> store = app ? app->Projections() : nullptr;
  const bool agent = found->Kind == kTypeAgent;

  std::string title = agent ? ReadProjectionField(store.get(), kComponentDisplayName, *found)
                            : ReadProjectionLabel(store.get(), *found);
  // The projection's name wins; the snapshot's label is used only when the projection has none.
  if (title.empty()) title = found->Label;
  std::string agent_title, agent_kind;
  if (agent) {
    agent_title = ReadProjectionField(store.get(), kComponentTitle, *found);
    // Stays unset when there is no app or the workspace service is not found.
    std::optional<wendrel::id::ActorID> workspace;
    if (app) {
      if (wa::RefPtr ws = app->LookupService(kServiceWorkspace)) workspace = ws->ID();
    }
    agent_kind = ReadAgentKind(store.get(), workspace, *found);
  }

  // The card is built from a copy carrying the resolved title, which leaves the snapshot entry and
  // its label as they were.
  ActorNode titled = *found;
  titled.Label = title;
  doc.Sections = CardToInspectSections(BuildCard(titled));
  for (auto& section : doc.Sections) {
    if (section.ID != "basic") continue;
    auto name = std::find_if(section.Rows.begin(), section.Rows.end(),
                             [](const domain::InspectRow& r) { return r.Label == "Name"; });
    if (name != section.Rows.end()) {
      std::vector<domain::InspectRow> extra{{.Label = "Title", .Value = agent_title}};
      if (!agent_kind.empty()) extra.push_back({.Label = "Type", .Value = agent_kind});
      // The new rows go straight after "Name": Name, X becomes Name, Title, Type, X, or Name,
      // Title, X when the kind is empty. The insertion invalidates `name`, which is not used
      // again.
      section.Rows.insert(name + 1, extra.begin(), extra.end());
    }
    break;
  }

  doc.Title = title;
  doc.Subtitle = found->ID;
  // The state is not queried: being in the snapshot is what makes an actor show as running.
  doc.Status = domain::InspectStatus{.State = "ok", .Label = "running"};
  if (agent) {
    doc.Actions.push_back({.ID = "edit-agent",
                           .Label = "Edit Agent",
                           .Target = domain::OpenTarget{.View = "agent-manager",
                                                        .Params = {{"action", "edit"}, {"actorId", found->ID}}}});
    doc.Pages = PagesOf(ctx, found->ID);
  }
  // A turn that has no pages so far shows those of its parent, asked for under a timeout of their
  // own.
  if (doc.Pages.empty() && found->Kind == "turn" && !found->ParentID.empty()) doc.Pages = PagesOf(ctx, found->ParentID);
  return doc;
}

}  // namespace quillnest::topology

// The single-card calls: routing to the outside sources, reading, creating,
// editing and deleting cards, and the cascade of a scheduler card's
// instance maps.
#include "pkg/actor/project/wiki/wiki_cards.h"

#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "pkg/actor/project/mounts/agent_external_card.h"
#include "pkg/actor/project/core/call_helpers.h"
#include "pkg/actor/project/mounts/card_handlers.h"
#include "pkg/actor/project/cardcheck/card_metadata.h"
#include "pkg/actor/project/cardcheck/card_validation.h"
#include "pkg/cards/cardstore.h"
#include "pkg/actor/project/cardcheck/contract_check.h"
#include "pkg/actor/project/wiki/wiki_seed.h"
#include "pkg/agentkit/card_assets.h"
#include "pkg/domain/gen/events.h"
#include "pkg/domain/gen/scheduler.h"
#include "pkg/timeutil/timeutil.h"
#include "pkg/cards/vars.h"
#include "wendrel/actor/ref.h"
#include "zarvo/base/text.h"

namespace quillnest::project {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;

namespace {

// Reads and changes single cards, sending an id that carries an outside source's prefix to that
// source and the rest to the card store. Create and edit follow one order for stored cards: check
// the id and text, lock the id, read what is there, save, read back, unlock, then publish the
// change and run the hooks of Effects(). Delete does the same, except that a scheduler card's
// timer, agent, run and instance maps are cleared before the card itself goes, still under its
// lock. The text helpers ahead of the calls touch neither store nor context.
constexpr std::string_view kEventCardChanged = "card_changed";
constexpr std::string_view kSchedulerService = "scheduler";
constexpr std::string_view kCallSchedulerUnregister = "scheduler.unregister";
constexpr auto kSchedulerLimit = std::chrono::seconds(5);
constexpr std::string_view kSchedulerPrefix = "scheduler:";
constexpr std::string_view kBuiltinSourcePrefix = "builtin:";
// The data field by which an instance map names its scheduler card. The delete guard and the
// cascade both rely on it to tell who owns a map.
constexpr std::string_view kDataSchedulerCardID = "scheduler_card_id";

namespace cardmsg {
constexpr std::string_view kGetCard = "project.wiki.getCard {}: {}";
constexpr std::string_view kCreate = "project.wiki.createCard: {}";
constexpr std::string_view kCreateTooLong = "project.wiki.createCard: Id is too long (max {} bytes): {}";
constexpr std::string_view kCreateEmptyID = "project.wiki.createCard: Id is required";
constexpr std::string_view kCreateBuiltin = "project.wiki.createCard: cannot create builtin card";
constexpr std::string_view kCreateExternal = "project.wiki.createCard: cannot create external card";
constexpr std::string_view kCreateExists = "project.wiki.createCard: card already exists";
constexpr std::string_view kEdit = "project.wiki.editCard: {}";
constexpr std::string_view kEditExternalPatch =
    "project.wiki.editCard: patch mode (OldString) is not supported for external provider cards";
constexpr std::string_view kEditReadOnly = "project.wiki.editCard: card {} is read-only";
constexpr std::string_view kEditNotFound = "project.wiki.editCard: card not found";
constexpr std::string_view kDeleteEmpty = "project.wiki.deleteCard: empty card id";
constexpr std::string_view kDeleteTooLong = "project.wiki.deleteCard: card id too long ({} bytes)";
constexpr std::string_view kDeleteMounted = "project.wiki.deleteCard: card {} is mounted; unmount it first";
constexpr std::string_view kDeleteBuiltin = "project.wiki.deleteCard: cannot delete builtin card";
constexpr std::string_view kDeleteCannotRead = "project.wiki.deleteCard: cannot read card {}: {}";
constexpr std::string_view kDeleteProtected = "project.wiki.deleteCard: card {} is protected";
constexpr std::string_view kDeleteReadOnly = "project.wiki.deleteCard: card {} is read-only";
constexpr std::string_view kDeleteInstance =
    "project.wiki.deleteCard: instance workflow {} belongs to scheduler {}; delete the scheduler card instead";
constexpr std::string_view kDeleteCascade = "project.wiki.deleteCard: cascade delete instances: {}";
constexpr std::string_view kDelete = "project.wiki.deleteCard: {}";
constexpr std::string_view kCascadeList = "list cards: {}";
constexpr std::string_view kCascadeTask = "delete task card {}: {}";
constexpr std::string_view kCascadeMap = "delete instance map {}: {}";
constexpr std::string_view kCascadeRuns = "remove template runs: {}";
constexpr std::string_view kValidateOutputsNoID = "project.task_validate_outputs: CardID is required";
constexpr std::string_view kValidateOutputs = "project.task_validate_outputs {}: {}";
constexpr std::string_view kExternalNotFound = "external card not found";
constexpr std::string_view kPatchEmpty = "old_string is empty";
constexpr std::string_view kPatchSame = "old_string and new_string must differ";
constexpr std::string_view kPatchNotFound = "old_string not found in card body";
constexpr std::string_view kPatchMany =
    "old_string occurs {} times in card body; set replace_all=true to replace all, or narrow to one occurrence. "
    "Occurrences:";
}  // namespace cardmsg

// The format is read at run time, so the compiler does not check it: it must have exactly one
// placeholder or fewer, as a second one would make fmt throw. Messages that also name a card are
// therefore formatted where they are used. Braces in the cause's text do no harm, since it is an
// argument.
zb::Error Wrap(std::string_view format, const zb::Error& cause) {
  return zb::Error::Wrap(fmt::format(fmt::runtime(format), cause.Text()), cause);
}
zb::Error Fixed(std::string_view text) { return zb::Error(std::string(text)); }

// Works in one pass from the left and does not look again at text it has put in: "aaa" with "aa"
// replaced by "a" gives "aa". The searched text must not be empty, because the position would then
// never advance and the loop would not end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Steps past each whole match, as ReplaceAll does, so the count equals the number of replacements:
// "aa" in "aaaa" is found at 0 and 2, not at 1. An empty needle would loop without end here too.
std::vector<std::size_t> Occurrences(std::string_view body, std::string_view needle) {
  std::vector<std::size_t> out;
  for (std::size_t pos = body.find(needle); pos != std::string_view::npos;
       pos = body.find(needle, pos + needle.size())) {
    out.push_back(pos);
  }
  return out;
}

// Gives at least one line, even for empty text, and a closing newline adds an empty last one:
// "a\n" becomes "a" and "". The views point into the argument, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Now, in the local zone to the second: what card times are written in.
zb::Time LocalNow(const wa::PureContextPtr& ctx) {
  // Parsing the listing time back gives card times the same zone and precision as the times in
  // events. The actor's clock, and after it the system clock, serve only when that text does not
  // parse.
  const std::string text = ListingTime(ctx);
  if (zb::Result<zb::Time> t = timeutil::ParseFlexible(text); t) return *t;
  wa::ClockPtr clock = ctx ? ctx->Clock() : nullptr;
  return clock ? clock->Now() : zb::Time::FromSysTime(std::chrono::system_clock::now());
}

void PublishChanged(const wa::PureContextPtr& ctx, std::string id, std::string modified) {
  // A failed emit is dropped on purpose of the contract here: the store has already changed when
  // this runs, so the call cannot be refused any more. Without a context no event goes out.
  if (ctx) (void)ctx->EmitEvent(kEventCardChanged, domain::WikiCardChangedEvent{std::move(id), std::move(modified)});
}

// Sends the unregistration and lets it go: the scheduler answers nothing
// the delete needs, and its time limit ends the call.
void UnregisterFromScheduler(const wa::PureContextPtr& ctx, const wa::RefPtr& scheduler, std::string_view id) {
  domain::SchedulerUnregisterReq req;
  req.ProjectID = SelfActorID(ctx);
  req.CardID = std::string(id);
  (void)scheduler->Invoke(LimitedContext(ctx, kSchedulerLimit), kCallSchedulerUnregister, zs::Any(std::move(req)));
}

void DedupTags(std::vector<std::string>& tags) {
  if (tags.size() < 2) return;
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::string& t : tags) {
    // The set takes its own copy before the tag is moved to the output, so later duplicates still
    // compare against intact text. The first of equal tags stays, in its old place.
    if (seen.insert(t).second) out.push_back(std::move(t));
  }
  tags = std::move(out);
}

// The ids of a data value that is a list of texts (either list form) or a
// text holding an inline list.
std::vector<std::string> AnyStrings(const zs::Any* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (const auto* list = v->Get<std::vector<std::string>>()) return *list;
  if (const auto* list = v->Get<std::vector<zs::Any>>()) {
    for (const zs::Any& e : *list) {
      // An element that is not text is passed over and does not spoil the rest of the list.
      if (const auto* s = e.Get<std::string>()) out.push_back(*s);
    }
    return out;
  }
  if (const auto* s = v->Get<std::string>()) {
    std::string_view t = zb::TrimSpace(*s);
    if (t.starts_with('[') && t.ends_with(']')) t = t.substr(1, t.size() - 2);
    for (std::string_view part : SplitLines(ReplaceAll(t, ",", "\n"))) {
      std::string_view p = zb::TrimSpace(part);
      if (!p.empty()) out.emplace_back(p);
    }
  }
  return out;
}

}  // namespace

// Pure parts ------------------------------------------------------------------

std::string CardMismatchContext(std::string_view body) {
  // The line numbers count from the start of the body, after the frontmatter, and not from the top
  // of the card. The header names the limit of three even when the body is shorter.
  std::vector<std::string_view> lines = SplitLines(body);
  if (lines.size() > 3) lines.resize(3);
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += fmt::format("{}: {}", i + 1, lines[i]);
  }
  return fmt::format("(first {} lines of card body)\n{}", 3, joined);
}

std::string CardMismatchMultiple(std::string_view body, std::string_view old_text) {
  std::vector<std::string_view> lines = SplitLines(body);
  std::string out;
  for (std::size_t pos : Occurrences(body, old_text)) {
    std::size_t line = 0;
    for (std::size_t i = 0; i < pos; ++i) {
      if (body[i] == '\n') ++line;
    }
    if (!out.empty()) out += '\n';
    out += fmt::format("line {}: {}", line + 1, line < lines.size() ? lines[line] : std::string_view());
  }
  return out;
}

// Replaces text in the body only; the frontmatter is carried over and never searched. Without
// replace_all the old text must occur exactly once. Failures name the reason and show lines of the
// body, so that the caller can correct the match.
zb::Result<std::string> ApplyCardEdit(std::string_view current, std::string_view old_text, std::string_view new_text,
                                      bool replace_all) {
  if (old_text.empty()) return zb::Fail(Fixed(cardmsg::kPatchEmpty));
  if (old_text == new_text) return zb::Fail(Fixed(cardmsg::kPatchSame));
  // Line endings are evened out so that text copied with CRLF still matches a card stored with LF,
  // and the other way round. As a result the whole returned card, frontmatter included, has LF
  // where it had CRLF.
  const std::string c = ReplaceAll(current, "\r\n", "\n");
  const std::string o = ReplaceAll(old_text, "\r", "");
  const std::string n = ReplaceAll(ReplaceAll(new_text, "\r\n", "\n"), "\r", "");
  // Old text made only of carriage returns passes the first check but is empty by now, and
  // Occurrences would never finish on it.
  if (o.empty()) return zb::Fail(Fixed(cardmsg::kPatchEmpty));
  std::string head;
  std::string body = c;
  // The opening fence has no newline before it, so the search lands on the closing one. In
  // "---\ntitle: x\n---\nbody" it hits at 12; the head is the first 17 characters, fence included,
  // and the body is "body". Without a hit the whole card counts as body.
  if (std::size_t split = c.find("\n---\n"); split != std::string::npos) {
    head = c.substr(0, split + 5);
    body = c.substr(split + 5);
  }
  const std::size_t count = Occurrences(body, o).size();
  if (count == 0) {
    return zb::Fail(Fixed(std::string(cardmsg::kPatchNotFound) + "\n" + CardMismatchContext(body)));
  }
  if (count > 1 && !replace_all) {
    return zb::Fail(Fixed(fmt::format(cardmsg::kPatchMany, count) + "\n" + CardMismatchMultiple(body, o)));
  }
  if (replace_all) return head + ReplaceAll(body, o, n);
  // Exactly one match is left at this point, so the find cannot miss.
  const std::size_t at = body.find(o);
  return head + body.substr(0, at) + n + body.substr(at + o.size());
}

// Judges by the id alone, so such an id is refused even when the store holds no card under it.
bool IsProtectedBuiltinCardID(std::string_view id) {
  if (id == "toc" || id.starts_with(cards::kBuiltinIDPrefix) || id.starts_with(kBuiltinSourcePrefix)) return true;
  for (const BuiltinCard& c : PromptBuiltinCards()) {
    if (c.Title == id) return true;
  }
  for (const BuiltinCard& c : BuiltinSkillCards()) {
    if (c.Title == id) return true;
  }
  return false;
}

// Collects a map's cards from three places in order: the include list inside its scope, its own
// include list, and the task cards whose parent is the map. Each id appears once, where it was
// first met. Included ids are checked neither for existence nor for type, and the cascade deletes
// whatever is returned here.
std::vector<std::string> WorkflowTaskIDs(std::span<const domain::DadaVaveListItem> items,
                                         const domain::DadaVaveListItem& map) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](const std::string& id) {
    if (!id.empty() && seen.insert(id).second) out.push_back(id);
  };
  if (auto scope = map.Data.find("scope"); scope != map.Data.end()) {
    if (const auto* m = scope->second.Get<std::map<std::string, zs::Any>>()) {
      if (auto inc = m->find("include"); inc != m->end()) {
        for (const std::string& id : AnyStrings(&inc->second)) add(id);
      }
    }
  }
  if (auto inc = map.Data.find("include"); inc != map.Data.end()) {
    for (const std::string& id : AnyStrings(&inc->second)) add(id);
  }
  for (const domain::DadaVaveListItem& item : items) {
    if (item.Type == "task" && item.Parent == map.ID) add(item.ID);
  }
  return out;
}

// The calls -----------------------------------------------------------------

CardEffects::~CardEffects() = default;

// The full qualification is needed: the bare name would find this member first and call itself
// without end.
CardValidationErrors CardEffects::ValidateOutputsAgainstContract(const cards::CardRecord& card,
                                                                 const std::map<std::string, zs::Any>& outputs) {
  return ::quillnest::project::ValidateOutputsAgainstContract(card, outputs);
}

// The stand-by effects are made in every case, so Effects() can return a reference and its callers
// need no null check.
WikiCards::WikiCards(Deps deps) : deps_(std::move(deps)), no_effects_(std::make_shared<CardEffects>()) {}

CardEffects& WikiCards::Effects() const { return deps_.effects ? *deps_.effects : *no_effects_; }

// The first source with a matching prefix wins, so their order matters when prefixes overlap: with
// "a:" listed before "a:b:", the id "a:b:c" goes to "a:". The pointer stays owned by the source
// list; null means the card belongs to the store.
ExternalCardProvider* WikiCards::ProviderFor(std::string_view id) const {
  for (const ExternalCardProviderPtr& p : deps_.sources) {
    if (p && id.starts_with(p->Prefix())) return p.get();
  }
  return nullptr;
}

zb::Result<domain::DadaVaveListItem> WikiCards::ExternalItem(const wa::PureContextPtr& ctx, std::string_view id,
                                                             ExternalCardProvider& source) {
  // The flags and metadata of an outside card come only with its list entry, so the source's full
  // list is fetched to find one id.
  zb::Result<std::vector<domain::DadaVaveListItem>> items = source.List(ctx);
  if (!items) return zb::Fail(items.error());
  for (domain::DadaVaveListItem& item : *items) {
    if (item.ID != id) continue;
    domain::DadaVaveListItem out = std::move(item);
    DedupTags(out.Tags);
    return out;
  }
  return zb::Fail(Fixed(cardmsg::kExternalNotFound));
}

zb::Result<domain::WikiGetCardResp> WikiCards::GetCard(const wa::PureContextPtr& ctx,
                                                       const domain::WikiGetCardReq& req) {
  auto fail = [&](const zb::Error& e) {
    return zb::Fail(zb::Error::Wrap(fmt::format(cardmsg::kGetCard, zb::Quote(req.ID), e.Text()), e));
  };
  // A matching prefix settles it: when the source fails, the store is not tried instead.
  if (ExternalCardProvider* source = ProviderFor(req.ID)) {
    zb::Result<std::string> text = source->Get(ctx, req.ID);
    if (!text) return fail(text.error());
    return domain::WikiGetCardResp{req.ID, std::move(*text)};
  }
  zb::Result<cards::CardRecord> card = deps_.store->Get(req.ID);
  if (!card) return fail(card.error());
  return domain::WikiGetCardResp{req.ID, std::move(card->Raw)};
}

// Rows follow the order of the request, and a repeated id is read and answered again. Empty ids
// are skipped, so {"a", "", "a"} gives two rows; callers should match rows by id and not by
// position.
domain::WikiGetCardsBatchResp WikiCards::GetCardsBatch(const wa::PureContextPtr& ctx,
                                                       const domain::WikiGetCardsBatchReq& req) {
  domain::WikiGetCardsBatchResp resp;
  for (const std::string& id : req.Ids) {
    if (id.empty()) continue;
    zb::Result<domain::WikiGetCardResp> one = GetCard(ctx, domain::WikiGetCardReq{id});
    if (one) {
      resp.Cards.push_back({id, std::move(one->Raw), true});
    } else {
      resp.Cards.push_back({id, "", false});
    }
  }
  return resp;
}

zb::Result<domain::WikiCreateCardResp> WikiCards::CreateCard(const wa::PureContextPtr& ctx,
                                                             const domain::WikiCreateCardReq& req) {
  const std::string& id = req.ID;
  if (id.size() > kMaxCardIDBytes) {
    return zb::Fail(Fixed(fmt::format(cardmsg::kCreateTooLong, kMaxCardIDBytes, zb::Quote(CutForMessage(id)))));
  }
  // An empty id would name the file ".md" and no card could reach it.
  if (id.empty()) return zb::Fail(Fixed(cardmsg::kCreateEmptyID));
  // Checked before the lock so that a bad request costs no store access. The text is checked again
  // below, after the status and metadata steps have rewritten it.
  if (zb::Result<void> valid = ValidateCardNamingField(id, req.Raw); !valid)
    return zb::Fail(Wrap(cardmsg::kCreate, valid.error()));
  if (id.starts_with(cards::kBuiltinIDPrefix)) return zb::Fail(Fixed(cardmsg::kCreateBuiltin));
  if (ProviderFor(id) != nullptr) return zb::Fail(Fixed(cardmsg::kCreateExternal));

  // Held from the existence check through the save; otherwise two creates of one id could both
  // find it free and the second would replace the first.
  auto lock = locks_.Lock(id);
  if (zb::Result<cards::CardRecord> existing = deps_.store->Get(id); existing) {
    return zb::Fail(Fixed(cardmsg::kCreateExists));
  } else if (!existing.error().Is(cards::ErrCardNotFound)) {
    // Something unreadable is there: writing would replace it unseen.
    return zb::Fail(Wrap(cardmsg::kCreate, existing.error()));
  }
  // Created and modified fields sent by the caller are removed before the metadata is filled in
  // with the current time, so a new card cannot bring its own dates. EditCard passes its text on
  // without this step.
  const std::string_view stamped[] = {cards::kKeyCreated, cards::kKeyModified};
  const std::string text = cards::EnsureCardMeta(
      id, cards::StripFrontmatterFields(cards::NormalizeCardStatusInRaw(req.Raw), stamped), LocalNow(ctx));
  if (zb::Result<void> valid = ValidateCardNamingField(id, text); !valid)
    return zb::Fail(Wrap(cardmsg::kCreate, valid.error()));
  cards::CardRecord record;
  record.Title = id;
  record.Raw = text;
  if (zb::Status st = deps_.store->Save(record); !st) return zb::Fail(Wrap(cardmsg::kCreate, st.error()));
  // Read back so that the event and the answer show what the store holds. If that read fails, the
  // text just saved is decoded instead, since the create has already succeeded.
  zb::Result<cards::CardRecord> stored = deps_.store->Get(id);
  // The event and the hooks run unlocked, so slow hooks do not hold up other calls on this card.
  // By then another call may already have changed it.
  lock.unlock();
  const cards::CardRecord card = stored ? std::move(*stored) : cards::DecodeCard(id, record.Raw);
  PublishChanged(ctx, card.Title, card.Modified);
  Effects().SyncSchedulerCard(ctx, id, req.Raw);
  Effects().HealTaskCardMapMembership(ctx, card);
  // The null stands for no earlier state. An edit passes both the old and the new card, and a
  // delete passes null as the new one.
  Effects().SyncGateNotice(ctx, nullptr, &card);
  return domain::WikiCreateCardResp{CardToListItem(card)};
}

zb::Result<domain::WikiEditCardResp> WikiCards::EditCard(const wa::PureContextPtr& ctx,
                                                         const domain::WikiEditCardReq& req) {
  const std::string& id = req.ID;
  const bool patch = !req.OldString.empty();
  // Only a full replacement can be checked this early; a patch has no complete text until it has
  // been applied to the stored card.
  if (!patch) {
    if (zb::Result<void> valid = ValidateCardNamingField(id, req.Raw); !valid)
      return zb::Fail(Wrap(cardmsg::kEdit, valid.error()));
  }
  if (ExternalCardProvider* source = ProviderFor(id)) {
    if (patch) return zb::Fail(Fixed(cardmsg::kEditExternalPatch));
    // The entry is needed before saving because it carries the Protected and Editable flags. They
    // are read only after the normalising step, which has to stay in front of the check.
    zb::Result<domain::DadaVaveListItem> item = ExternalItem(ctx, id, *source);
    if (!item) return zb::Fail(Wrap(cardmsg::kEdit, item.error()));
    NormalizeExternalCardMetadata(*item);
    if (item->Protected || !item->Editable) return zb::Fail(Fixed(fmt::format(cardmsg::kEditReadOnly, zb::Quote(id))));
    if (zb::Status st = source->Save(ctx, id, req.Raw); !st) return zb::Fail(Wrap(cardmsg::kEdit, st.error()));
    return domain::WikiEditCardResp{std::move(*item)};
  }

  // The lock spans read, patch and save. Without it two patches could start from the same text and
  // the later save would lose the earlier one.
  auto lock = locks_.Lock(id);
  zb::Result<cards::CardRecord> previous = deps_.store->Get(id);
  if (!previous) {
    if (previous.error().Is(cards::ErrCardNotFound)) return zb::Fail(Fixed(cardmsg::kEditNotFound));
    return zb::Fail(Wrap(cardmsg::kEdit, previous.error()));
  }
  std::string text = req.Raw;
  if (patch) {
    zb::Result<std::string> patched = ApplyCardEdit(previous->Raw, req.OldString, req.NewString, req.ReplaceAll);
    if (!patched) return zb::Fail(Wrap(cardmsg::kEdit, patched.error()));
    if (zb::Result<void> valid = ValidateCardNamingField(id, *patched); !valid)
      return zb::Fail(Wrap(cardmsg::kEdit, valid.error()));
    text = std::move(*patched);
  }
  text = cards::NormalizeCardStatusInRaw(text);
  // Builtin cards take a path of their own: their tags are enforced and the current time is not
  // handed in for their metadata.
  text = id.starts_with(cards::kBuiltinIDPrefix) ? EnforceBuiltinTags(id, text)
                                                 : cards::EnsureCardMeta(id, text, LocalNow(ctx));
  if (zb::Result<void> valid = ValidateCardNamingField(id, text); !valid)
    return zb::Fail(Wrap(cardmsg::kEdit, valid.error()));
  cards::CardRecord record;
  record.Title = id;
  record.Raw = text;
  if (zb::Status st = deps_.store->Save(record); !st) return zb::Fail(Wrap(cardmsg::kEdit, st.error()));
  zb::Result<cards::CardRecord> stored = deps_.store->Get(id);
  lock.unlock();
  const cards::CardRecord card = stored ? std::move(*stored) : cards::DecodeCard(id, record.Raw);
  PublishChanged(ctx, card.Title, card.Modified);
  // The hooks compare against the text read before the save. The agent of the old text is dealt
  // with first, and then the schedule and agent of the new text are brought in step.
  Effects().MaybeUnbindOldSchedulerAgent(ctx, previous->Raw, record.Raw);
  Effects().SyncSchedulerCard(ctx, id, record.Raw);
  Effects().SyncCardMirrorToTopo(ctx, id);
  Effects().SyncGateNotice(ctx, &*previous, &card);
  return domain::WikiEditCardResp{CardToListItem(card)};
}

zb::Result<domain::WikiDeleteCardResp> WikiCards::DeleteCard(const wa::PureContextPtr& ctx,
                                                             const domain::WikiDeleteCardReq& req) {
  const std::string& id = req.ID;
  if (zb::TrimSpace(id).empty()) return zb::Fail(Fixed(cardmsg::kDeleteEmpty));
  if (id.size() > kMaxCardIDBytes) return zb::Fail(Fixed(fmt::format(cardmsg::kDeleteTooLong, id.size())));
  // If the configuration cannot be read, the delete stops, as nothing could tell whether the card
  // is mounted. That error goes back without the call's prefix.
  if (deps_.config) {
    zb::Result<ConfigCard> config = deps_.config();
    if (!config) return zb::Fail(config.error());
    if (IsCardMounted(*config, id)) return zb::Fail(Fixed(fmt::format(cardmsg::kDeleteMounted, zb::Quote(id))));
  }
  if (IsProtectedBuiltinCardID(id)) return zb::Fail(Fixed(cardmsg::kDeleteBuiltin));

  auto lock = locks_.Lock(id);
  // Stays empty when the store has no such card, and the delete still goes on: the card may belong
  // to an outside source, or a scheduler entry and instances may be left to clear. Any other read
  // error stops here, because protection could not be checked.
  std::optional<cards::CardRecord> found;
  if (zb::Result<cards::CardRecord> card = deps_.store->Get(id); card) {
    found = std::move(*card);
  } else if (!card.error().Is(cards::ErrCardNotFound)) {
    return zb::Fail(
        zb::Error::Wrap(fmt::format(cardmsg::kDeleteCannotRead, zb::Quote(id), card.error().Text()), card.error()));
  }
  if (found) {
    const CardMeta meta = CardMetadata(*found);
    if (meta.is_protected || !meta.deletable)
      return zb::Fail(Fixed(fmt::format(cardmsg::kDeleteProtected, zb::Quote(id))));
  }
  if (ExternalCardProvider* source = ProviderFor(id)) {
    // The store lock is given up before the outside source is asked, so its calls do not run under
    // it.
    lock.unlock();
    zb::Result<domain::DadaVaveListItem> item = ExternalItem(ctx, id, *source);
    if (!item) return zb::Fail(Wrap(cardmsg::kDelete, item.error()));
    NormalizeExternalCardMetadata(*item);
    if (item->Protected || !item->Deletable)
      return zb::Fail(Fixed(fmt::format(cardmsg::kDeleteReadOnly, zb::Quote(id))));
    if (zb::Status st = source->Delete(ctx, id); !st) return zb::Fail(Wrap(cardmsg::kDelete, st.error()));
    PublishChanged(ctx, id, ListingTime(ctx));
    return domain::WikiDeleteCardResp{id};
  }
  // An instance map goes only through its scheduler card while that card can be read. Once the
  // owner is gone, the map is deleted like any other card.
  if (found && found->Type == cards::kCardTypeWorkflow) {
    const std::string owner = CardDataString(&*found, kDataSchedulerCardID);
    if (!owner.empty() && deps_.store->Get(owner)) {
      return zb::Fail(Fixed(fmt::format(cardmsg::kDeleteInstance, zb::Quote(id), zb::Quote(owner))));
    }
  }
  // This must come before the card's own delete. If the cascade fails, the scheduler card is still
  // stored and the delete can be asked for again, though its timer is already unregistered and its
  // agent and run have been told.
  if (id.starts_with(kSchedulerPrefix)) {
    if (wa::RefPtr scheduler = ctx ? ctx->LookupService(kSchedulerService) : nullptr) {
      UnregisterFromScheduler(ctx, scheduler, id);
    }
    if (found) {
      Effects().ApplySchedulerUnbind(ctx, id, found->Raw);
      Effects().CancelSchedulerCardRun(ctx, *found);
    }
    if (zb::Status st = CascadeDeleteSchedulerInstances(ctx, id); !st) {
      return zb::Fail(Wrap(cardmsg::kDeleteCascade, st.error()));
    }
  }
  if (zb::Status st = deps_.store->Delete(id); !st) return zb::Fail(Wrap(cardmsg::kDelete, st.error()));
  lock.unlock();
  // The parent and the old state come from the record read before the delete; without one there is
  // nothing to tell these hooks.
  if (found) {
    Effects().RemoveCardNodeFromTopo(ctx, found->Parent, id);
    Effects().SyncGateNotice(ctx, &*found, nullptr);
  }
  PublishChanged(ctx, id, ListingTime(ctx));
  return domain::WikiDeleteCardResp{id};
}

// Broken contracts are an answer and not a failure: the call succeeds with Valid false and the
// list of errors. It fails only for an empty CardID or a card that cannot be read.
zb::Result<domain::ProjectTaskValidateOutputsResp> WikiCards::TaskValidateOutputs(
    const domain::ProjectTaskValidateOutputsReq& req) {
  if (req.CardID.empty()) return zb::Fail(Fixed(cardmsg::kValidateOutputsNoID));
  zb::Result<cards::CardRecord> card = deps_.store->Get(req.CardID);
  if (!card) {
    return zb::Fail(zb::Error::Wrap(fmt::format(cardmsg::kValidateOutputs, zb::Quote(req.CardID), card.error().Text()),
                                    card.error()));
  }
  domain::ProjectTaskValidateOutputsResp resp;
  for (CardValidationError& e : Effects().ValidateOutputsAgainstContract(*card, req.Outputs)) {
    resp.Errors.push_back({std::move(e.Code), std::move(e.Field), std::move(e.Message)});
  }
  resp.Valid = resp.Errors.empty();
  return resp;
}

// Deletes the tasks first, then the maps, then the template runs. A failure stops at once and
// undoes nothing, but while a task fails the maps remain, so their tasks can still be found on a
// later attempt. The cards deleted here are not locked; the caller holds only the scheduler card's
// lock.
zb::Status WikiCards::CascadeDeleteSchedulerInstances(const wa::PureContextPtr& ctx, std::string_view scheduler_id) {
  zb::Result<std::vector<cards::CardRecord>> all = deps_.store->List();
  if (!all) return zb::Fail(Wrap(cardmsg::kCascadeList, all.error()));
  std::vector<std::string> maps;
  for (const cards::CardRecord& card : *all) {
    if (card.Type == cards::kCardTypeWorkflow && CardDataString(&card, kDataSchedulerCardID) == scheduler_id) {
      maps.push_back(card.Title);
    }
  }
  if (maps.empty()) return {};
  // Tasks are looked up in the same listing that gave the maps, so both come from one view of the
  // store.
  std::vector<domain::DadaVaveListItem> items;
  items.reserve(all->size());
  for (const cards::CardRecord& card : *all) items.push_back(CardToListItem(card));
  // Being a set, it deletes a task shared by two maps once and publishes one event for it.
  std::set<std::string> tasks;
  for (const std::string& map_id : maps) {
    for (const domain::DadaVaveListItem& item : items) {
      if (item.ID != map_id) continue;
      for (std::string& t : WorkflowTaskIDs(items, item)) tasks.insert(std::move(t));
      break;
    }
  }
  const std::string now = ListingTime(ctx);
  for (const std::string& task : tasks) {
    if (zb::Status st = deps_.store->Delete(task); !st) {
      return zb::Fail(
          zb::Error::Wrap(fmt::format(cardmsg::kCascadeTask, zb::Quote(task), st.error().Text()), st.error()));
    }
    PublishChanged(ctx, task, now);
  }
  for (const std::string& map_id : maps) {
    if (zb::Status st = deps_.store->Delete(map_id); !st) {
      return zb::Fail(
          zb::Error::Wrap(fmt::format(cardmsg::kCascadeMap, zb::Quote(map_id), st.error().Text()), st.error()));
    }
    PublishChanged(ctx, map_id, now);
  }
  // Runs are removed by the ids of the maps, so the list must still be whole here; with no maps
  // the method has returned earlier and this step is not reached.
  if (zb::Status st = Effects().RemoveTemplateRunsByInstance(maps); !st) {
    return zb::Fail(Wrap(cardmsg::kCascadeRuns, st.error()));
  }
  return {};
}

}  // namespace quillnest::project

// Notification-sound settings and hotword bindings in the voice store.
#include "pkg/actor/voice/settings.h"

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "pkg/persist/errors.h"

namespace quillnest::voice {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;

namespace {

// Passed to every document as its owner. It is also the directory name under which the files are
// found on disk, so a different value would leave existing settings behind.
constexpr std::string_view kOwner = "voice";

// Reads `doc` as a JSON object into `out`: a document that does not parse or
// holds no object cannot be read.
persist::document::Outcome ReadObject(persist::document::Document& doc, boost::json::object& out) {
  // The raw text is loaded first and judged in the callback, whose failure turns the outcome into
  // `kUnreadable`. Valid JSON that is not an object, such as `[]` or `null`, fails as well. `out`
  // is assigned only after both checks, so on a failed check it keeps what the caller had in it.
  zs::RawJSON raw;
  return doc.Load(persist::ValueRef::Of(raw), [&]() -> zb::Status {
    boost::system::error_code ec;
    // The overload with an error code reports bad JSON through `ec` instead of throwing, so the
    // parser's message can become the cause.
    boost::json::value v = boost::json::parse(raw.text(), ec);
    if (ec) return zb::Fail(ec.message());
    if (!v.is_object()) return zb::Fail(std::string("not a record"));
    out = std::move(v.as_object());
    return {};
  });
}

zb::Status SaveObject(const persist::document::Document& doc, const boost::json::object& o) {
  const zs::RawJSON raw(boost::json::serialize(o));
  return doc.Save(persist::ConstValueRef::Of(raw));
}

}  // namespace

// The documents are built from the members `store_` and `actor_id_`, because the parameters have
// been moved from by then; this works because both are declared before the documents in the class.
// `mu_` is a reference, so the caller's mutex has to outlive this object.
Settings::Settings(std::shared_ptr<persist::Persist> store, std::string actor_id, std::mutex& mu)
    : store_(std::move(store)),
      actor_id_(std::move(actor_id)),
      mu_(mu),
      notify_(std::make_unique<persist::document::Document>(std::string(kOwner), store_, actor_id_ + "/notify-config")),
      legacy_notify_(
          std::make_unique<persist::document::Document>(std::string(kOwner), store_, actor_id_ + "/notify")) {}

// The record itself is dropped; the call is made for its check and for the move from the older
// name.
zb::Status Settings::Open() const {
  if (zb::Result<boost::json::object> o = ReadNotify(); !o) return zb::Fail(o.error());
  return {};
}

// The current name decides: the older one is looked at only when the current one is absent, so an
// unreadable current record is reported and not hidden by old settings. When both are absent the
// result is an empty object and nothing is written.
zb::Result<boost::json::object> Settings::ReadNotify() const {
  boost::json::object o;
  switch (ReadObject(*notify_, o)) {
    case persist::document::Outcome::kLoaded: return o;
    case persist::document::Outcome::kUnreadable: return zb::Fail(*notify_->Unreadable());
    case persist::document::Outcome::kAbsent: break;
  }
  // The older name moves into place once; a failed move leaves both as
  // they were.
  switch (ReadObject(*legacy_notify_, o)) {
    case persist::document::Outcome::kAbsent: return boost::json::object();
    case persist::document::Outcome::kUnreadable: return zb::Fail(*legacy_notify_->Unreadable());
    case persist::document::Outcome::kLoaded: break;
  }
  // The save comes before the delete, so the settings exist under at least one name at every
  // moment. A failed delete can be ignored because later reads find the current name first. When
  // the save fails the loaded settings are still returned, and the next read tries the move again.
  if (SaveObject(*notify_, o)) (void)store_->Delete(actor_id_ + "/notify");
  return o;
}

// These values stand in for keys that are missing from the stored record or have the wrong type.
// The sounds and volumes of single events are not set here and keep the initial values of the
// struct.
domain::VoiceNotifyConfig Settings::Defaults() {
  domain::VoiceNotifyConfig c;
  c.Enabled = true;
  c.Volume = 70;
  c.Sound = "chime";
  c.OnComplete = c.OnError = c.OnInteraction = c.OnAllComplete = true;
  return c;
}

// Starts from the defaults and lays the stored keys over them, so `{"volume":30}` gives volume 30,
// sound "chime" and every switch on. A key of the wrong type is passed over without an error:
// `{"volume":"30"}` leaves 70.
zb::Result<domain::VoiceNotifyConfig> Settings::LoadNotify() const {
  zb::Result<boost::json::object> read = ReadNotify();
  if (!read) return zb::Fail(read.error());
  domain::VoiceNotifyConfig c = Defaults();
  const boost::json::object& o = *read;
  auto flag = [&](std::string_view key, bool& out) {
    if (const auto* x = o.if_contains(key); x != nullptr && x->is_bool()) out = x->as_bool();
  };
  // The parser stores a number as signed, unsigned or floating point depending on how it is
  // written, so all three are accepted. Fractions are cut toward zero: 45.9 becomes 45. The range
  // is not checked here; the limit of 0 to 100 is applied in `SetNotify`.
  auto number = [&](std::string_view key, std::int32_t& out) {
    const auto* x = o.if_contains(key);
    if (x == nullptr) return;
    if (x->is_int64()) out = static_cast<std::int32_t>(x->as_int64());
    if (x->is_uint64()) out = static_cast<std::int32_t>(x->as_uint64());
    if (x->is_double()) out = static_cast<std::int32_t>(std::trunc(x->as_double()));
  };
  auto text = [&](std::string_view key, std::string& out) {
    if (const auto* x = o.if_contains(key); x != nullptr && x->is_string()) out = x->as_string();
  };
  flag("enabled", c.Enabled);
  number("volume", c.Volume);
  // Unlike the other texts, an empty main sound counts as missing and leaves "chime" in place. The
  // sounds of single events go through `text`, which accepts an empty string.
  if (const auto* x = o.if_contains("sound"); x != nullptr && x->is_string() && !x->as_string().empty()) {
    c.Sound = x->as_string();
  }
  flag("onComplete", c.OnComplete);
  flag("onError", c.OnError);
  flag("onInteraction", c.OnInteraction);
  flag("onAllComplete", c.OnAllComplete);
  text("soundError", c.SoundError);
  text("soundInteraction", c.SoundInteraction);
  text("soundAllComplete", c.SoundAllComplete);
  number("volumeComplete", c.VolumeComplete);
  number("volumeError", c.VolumeError);
  number("volumeInteraction", c.VolumeInteraction);
  number("volumeAllComplete", c.VolumeAllComplete);
  text("customSoundComplete", c.CustomSoundComplete);
  text("customSoundError", c.CustomSoundError);
  text("customSoundInteraction", c.CustomSoundInteraction);
  text("customSoundAllComplete", c.CustomSoundAllComplete);
  return c;
}

zb::Result<domain::VoiceNotifyConfigResp> Settings::GetNotify() const {
  zb::Result<domain::VoiceNotifyConfig> c = LoadNotify();
  if (!c) return zb::Fail(zb::Wrapf(c.error(), "voice: load notify config: {}", c.error().Text()));
  domain::VoiceNotifyConfigResp out;
  out.Config = std::move(*c);
  return out;
}

// Replaces the whole record instead of merging: a switch the caller leaves out arrives as false
// and is stored as false, although its default is true.
zb::Result<domain::VoiceNotifyConfigResp> Settings::SetNotify(const domain::VoiceNotifyConfig& c) const {
  // Held until the reloaded record is returned, so the answer shows this change and not one made
  // by another call of `SetNotify`. `ReadNotify` and `LoadNotify` do not take the mutex, which
  // matters because locking a `std::mutex` twice on one thread is not allowed.
  std::lock_guard lk(mu_);
  // Read first: a record that cannot be read is not replaced.
  if (zb::Result<boost::json::object> now = ReadNotify(); !now) {
    return zb::Fail(zb::Wrapf(now.error(), "voice: save notify config: {}", now.error().Text()));
  }
  // The keys have to match those in `LoadNotify`, or a setting would be stored and then read back
  // as its default. Only the main volume is limited: 150 becomes 100 and -5 becomes 0, while the
  // volumes of single events are stored as given.
  boost::json::object o{{"enabled", c.Enabled},
                        {"volume", std::clamp(c.Volume, 0, 100)},
                        {"sound", c.Sound.empty() ? "chime" : c.Sound},
                        {"onComplete", c.OnComplete},
                        {"onError", c.OnError},
                        {"onInteraction", c.OnInteraction},
                        {"onAllComplete", c.OnAllComplete},
                        {"soundError", c.SoundError},
                        {"soundInteraction", c.SoundInteraction},
                        {"soundAllComplete", c.SoundAllComplete},
                        {"volumeComplete", c.VolumeComplete},
                        {"volumeError", c.VolumeError},
                        {"volumeInteraction", c.VolumeInteraction},
                        {"volumeAllComplete", c.VolumeAllComplete},
                        {"customSoundComplete", c.CustomSoundComplete},
                        {"customSoundError", c.CustomSoundError},
                        {"customSoundInteraction", c.CustomSoundInteraction},
                        {"customSoundAllComplete", c.CustomSoundAllComplete}};
  if (zb::Status st = SaveObject(*notify_, o); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "voice: save notify config: {}", st.error().Text()));
  }
  // Answers with what a later read will see, not with the request. A failure here comes after the
  // save, so the new record may already be in place when the caller gets the error.
  zb::Result<domain::VoiceNotifyConfig> back = LoadNotify();
  if (!back) return zb::Fail(zb::Wrapf(back.error(), "voice: reload notify config: {}", back.error().Text()));
  domain::VoiceNotifyConfigResp out;
  out.Config = std::move(*back);
  return out;
}

// A binding without a project would land beside the bindings of a project
// named like its agent, so every binding names its project.
std::string Settings::HotwordsKey(const std::string& project, const std::string& agent) const {
  // Project "p" without an agent gives a key ending in `/hotwords/p/global`, and agent "a" one
  // ending in `/hotwords/p/a`. An empty project is not caught here; the public hotword calls
  // refuse it first.
  return actor_id_ + "/hotwords/" + project + "/" + (agent.empty() ? std::string("global") : agent);
}

// The key depends on the request, so the document is made for this one call, unlike the two
// notification documents held as members. An absent binding gives the same empty object as a
// stored `{}`.
zb::Result<boost::json::object> Settings::ReadHotwords(const std::string& key) const {
  persist::document::Document doc(std::string(kOwner), store_, key);
  boost::json::object o;
  if (ReadObject(doc, o) == persist::document::Outcome::kUnreadable) return zb::Fail(*doc.Unreadable());
  return o;
}

zb::Result<domain::VoiceHotwordsBinding> Settings::LoadHotwords(const std::string& project,
                                                                const std::string& agent) const {
  zb::Result<boost::json::object> o = ReadHotwords(HotwordsKey(project, agent));
  if (!o) return zb::Fail(o.error());
  // The ids come from the arguments and not from the stored record, so they are filled in even
  // when no binding exists. Entries that are not texts are skipped and the rest keep their order,
  // repeats included: `["a",1,"b",null]` gives "a" and "b".
  domain::VoiceHotwordsBinding b;
  b.ProjectID = project;
  b.AgentID = agent;
  if (const auto* words = o->if_contains("hotwords"); words != nullptr && words->is_array()) {
    for (const boost::json::value& w : words->as_array()) {
      if (w.is_string()) b.Hotwords.emplace_back(w.as_string());
    }
  }
  return b;
}

// Replaces the binding's whole list. An empty list still writes a record; it does not delete the
// binding.
zb::Result<domain::VoiceHotwordsSetResp> Settings::SetHotwords(const domain::VoiceHotwordsSetReq& req) const {
  if (req.ProjectID.empty()) return zb::Fail("voice: save hotwords: project id is required");
  std::lock_guard lk(mu_);
  // Read first: a binding that cannot be read is not replaced.
  const std::string key = HotwordsKey(req.ProjectID, req.AgentID);
  if (zb::Result<boost::json::object> now = ReadHotwords(key); !now) {
    return zb::Fail(zb::Wrapf(now.error(), "voice: save hotwords: {}", now.error().Text()));
  }
  boost::json::array words;
  for (const std::string& w : req.Hotwords) words.emplace_back(w);
  // An empty list is stored as `null`, not as `[]`. `LoadHotwords` takes anything but an array as
  // no hotwords, so both read back as an empty list.
  boost::json::object o{{"projectId", req.ProjectID}, {"agentId", req.AgentID}, {"hotwords", nullptr}};
  if (!req.Hotwords.empty()) o["hotwords"] = std::move(words);
  if (zb::Status st = SaveObject(persist::document::Document(std::string(kOwner), store_, key), o); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "voice: save hotwords: {}", st.error().Text()));
  }
  // As in `SetNotify`, the answer is read back from the store, and an error at this point does not
  // mean that the save failed.
  zb::Result<domain::VoiceHotwordsBinding> back = LoadHotwords(req.ProjectID, req.AgentID);
  if (!back) return zb::Fail(zb::Wrapf(back.error(), "voice: reload hotwords: {}", back.error().Text()));
  domain::VoiceHotwordsSetResp out;
  out.Binding = std::move(*back);
  return out;
}

// A missing binding is not an error: the answer carries the requested ids and an empty list. An
// agent without a binding does not get the words of its project, since only one key is read.
zb::Result<domain::VoiceHotwordsGetResp> Settings::GetHotwords(const domain::VoiceHotwordsGetReq& req) const {
  if (req.ProjectID.empty()) return zb::Fail("voice: load hotwords: project id is required");
  zb::Result<domain::VoiceHotwordsBinding> b = LoadHotwords(req.ProjectID, req.AgentID);
  if (!b) return zb::Fail(zb::Wrapf(b.error(), "voice: load hotwords: {}", b.error().Text()));
  domain::VoiceHotwordsGetResp out;
  out.Binding = std::move(*b);
  return out;
}

zb::Result<domain::VoiceHotwordsDeleteResp> Settings::DeleteHotwords(const domain::VoiceHotwordsDeleteReq& req) const {
  if (req.ProjectID.empty()) return zb::Fail("voice: delete hotwords: project id is required");
  // Covers the check and the delete together, so a `SetHotwords` call cannot put a new binding
  // between them and have it removed.
  std::lock_guard lk(mu_);
  // A binding that cannot be read is not removed either.
  if (zb::Result<boost::json::object> now = ReadHotwords(HotwordsKey(req.ProjectID, req.AgentID)); !now) {
    return zb::Fail(zb::Wrapf(now.error(), "voice: delete hotwords: {}", now.error().Text()));
  }
  zb::Status st = store_->Delete(HotwordsKey(req.ProjectID, req.AgentID));
  // A binding that is already gone counts as deleted, so repeating the call succeeds; other errors
  // from the store are returned.
  if (!st && !st.error().Is(persist::ErrStateNotExist)) {
    return zb::Fail(zb::Wrapf(st.error(), "voice: delete hotwords: {}", st.error().Text()));
  }
  return domain::VoiceHotwordsDeleteResp{};
}

}  // namespace quillnest::voice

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

// Moves the document `from` to `to` once, while `to` does not exist; every
// failure leaves both as they were.
void MoveOnce(persist::Persist& store, const std::string& from, const std::string& to) {
  zs::RawJSON probe;
  zb::Status have = store.Load(to, probe);
  if (have || !have.error().Is(persist::ErrStateNotExist)) return;
  zs::RawJSON old;
  if (!store.Load(from, old)) return;
  if (store.Save(to, old)) (void)store.Delete(from);
}

zb::Result<boost::json::value> LoadObject(persist::Persist& store, const std::string& name) {
  zs::RawJSON raw;
  if (zb::Status st = persist::LoadOrZero(store, name, raw); !st) return zb::Fail(st.error());
  if (raw.empty()) return boost::json::value();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(raw.text(), ec);
  if (ec) return zb::Fail(fmt::format("decode {}: {}", name, ec.message()));
  return v;
}

zb::Status SaveObject(persist::Persist& store, const std::string& name, const boost::json::object& o) {
  return store.Save(name, zs::RawJSON(boost::json::serialize(o)));
}

}  // namespace

domain::VoiceNotifyConfig Settings::Defaults() {
  domain::VoiceNotifyConfig c;
  c.Enabled = true;
  c.Volume = 70;
  c.Sound = "chime";
  c.OnComplete = c.OnError = c.OnInteraction = c.OnAllComplete = true;
  return c;
}

zb::Result<domain::VoiceNotifyConfig> Settings::LoadNotify() const {
  const std::string name = actor_id_ + "/notify-config";
  MoveOnce(*store_, actor_id_ + "/notify", name);
  zb::Result<boost::json::value> v = LoadObject(*store_, name);
  if (!v) return zb::Fail(v.error());
  domain::VoiceNotifyConfig c = Defaults();
  if (!v->is_object()) return c;
  const boost::json::object& o = v->as_object();
  auto flag = [&](std::string_view key, bool& out) {
    if (const auto* x = o.if_contains(key); x != nullptr && x->is_bool()) out = x->as_bool();
  };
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

zb::Result<domain::VoiceNotifyConfigResp> Settings::SetNotify(const domain::VoiceNotifyConfig& c) const {
  std::lock_guard lk(mu_);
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
  if (zb::Status st = SaveObject(*store_, actor_id_ + "/notify-config", o); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "voice: save notify config: {}", st.error().Text()));
  }
  zb::Result<domain::VoiceNotifyConfig> back = LoadNotify();
  if (!back) return zb::Fail(zb::Wrapf(back.error(), "voice: reload notify config: {}", back.error().Text()));
  domain::VoiceNotifyConfigResp out;
  out.Config = std::move(*back);
  return out;
}

// A binding without a project would land beside the bindings of a project
// named like its agent, so every binding names its project.
std::string Settings::HotwordsKey(const std::string& project, const std::string& agent) const {
  return actor_id_ + "/hotwords/" + project + "/" + (agent.empty() ? std::string("global") : agent);
}

zb::Result<domain::VoiceHotwordsBinding> Settings::LoadHotwords(const std::string& project,
                                                                const std::string& agent) const {
  zb::Result<boost::json::value> v = LoadObject(*store_, HotwordsKey(project, agent));
  if (!v) return zb::Fail(v.error());
  domain::VoiceHotwordsBinding b;
  b.ProjectID = project;
  b.AgentID = agent;
  if (v->is_object()) {
    if (const auto* words = v->as_object().if_contains("hotwords"); words != nullptr && words->is_array()) {
      for (const boost::json::value& w : words->as_array()) {
        if (w.is_string()) b.Hotwords.emplace_back(w.as_string());
      }
    }
  }
  return b;
}

zb::Result<domain::VoiceHotwordsSetResp> Settings::SetHotwords(const domain::VoiceHotwordsSetReq& req) const {
  if (req.ProjectID.empty()) return zb::Fail("voice: save hotwords: project id is required");
  std::lock_guard lk(mu_);
  boost::json::array words;
  for (const std::string& w : req.Hotwords) words.emplace_back(w);
  boost::json::object o{{"projectId", req.ProjectID}, {"agentId", req.AgentID}, {"hotwords", nullptr}};
  if (!req.Hotwords.empty()) o["hotwords"] = std::move(words);
  if (zb::Status st = SaveObject(*store_, HotwordsKey(req.ProjectID, req.AgentID), o); !st) {
    return zb::Fail(zb::Wrapf(st.error(), "voice: save hotwords: {}", st.error().Text()));
  }
  zb::Result<domain::VoiceHotwordsBinding> back = LoadHotwords(req.ProjectID, req.AgentID);
  if (!back) return zb::Fail(zb::Wrapf(back.error(), "voice: reload hotwords: {}", back.error().Text()));
  domain::VoiceHotwordsSetResp out;
  out.Binding = std::move(*back);
  return out;
}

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
  std::lock_guard lk(mu_);
  zb::Status st = store_->Delete(HotwordsKey(req.ProjectID, req.AgentID));
  if (!st && !st.error().Is(persist::ErrStateNotExist)) {
    return zb::Fail(zb::Wrapf(st.error(), "voice: delete hotwords: {}", st.error().Text()));
  }
  return domain::VoiceHotwordsDeleteResp{};
}

}  // namespace quillnest::voice

// The page's small speech settings kept by the voice actor: the
// notification sounds (one record for the system) and the recognition
// hotwords bound to a project or to one agent of it. The actor stores,
// normalises and returns them; the page plays the sounds, and recognition
// takes the hotwords its caller sends.
//
// Thread-safety: every change is a read-change-write under the caller's
// `mu`, so two changes at once both land whole; reads take no lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/domain/gen/voice.h"
#include "pkg/domain/gen/voice_hotwords.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"

namespace quillnest::voice {

class Settings {
 public:
  Settings(std::shared_ptr<persist::Persist> store, std::string actor_id, std::mutex& mu)
      : store_(std::move(store)), actor_id_(std::move(actor_id)), mu_(mu) {}

  zarvo::base::Result<domain::VoiceNotifyConfigResp> GetNotify() const;
  zarvo::base::Result<domain::VoiceNotifyConfigResp> SetNotify(const domain::VoiceNotifyConfig& config) const;
  zarvo::base::Result<domain::VoiceHotwordsSetResp> SetHotwords(const domain::VoiceHotwordsSetReq& req) const;
  zarvo::base::Result<domain::VoiceHotwordsGetResp> GetHotwords(const domain::VoiceHotwordsGetReq& req) const;
  zarvo::base::Result<domain::VoiceHotwordsDeleteResp> DeleteHotwords(const domain::VoiceHotwordsDeleteReq& req) const;

  static domain::VoiceNotifyConfig Defaults();

 private:
  zarvo::base::Result<domain::VoiceNotifyConfig> LoadNotify() const;
  zarvo::base::Result<domain::VoiceHotwordsBinding> LoadHotwords(const std::string& project,
                                                                 const std::string& agent) const;
  std::string HotwordsKey(const std::string& project, const std::string& agent) const;

  const std::shared_ptr<persist::Persist> store_;
  const std::string actor_id_;
  std::mutex& mu_;
};

}  // namespace quillnest::voice

// The page's small speech settings kept by the voice actor: the
// notification sounds (one record for the system) and the recognition
// hotwords bound to a project or to one agent of it. The actor stores,
// normalises and returns them; the page plays the sounds, and recognition
// takes the hotwords its caller sends.
//
// A settings document that exists and cannot be read (it does not parse,
// it holds no record) is never written over or removed: the calls on it
// answer the cause naming its file. The notification record is read at the
// actor's start, which stays up failed when it cannot be read.
//
// Thread-safety: every change is a read-change-write under the caller's
// `mu`, so two changes at once both land whole; reads take no lock. The
// documents lock themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "pkg/domain/gen/voice.h"
#include "pkg/domain/gen/voice_hotwords.h"
#include "pkg/persist/document/document.h"
#include "pkg/persist/persist.h"
#include "zarvo/base/error.h"

namespace quillnest::voice {

class Settings {
 public:
  Settings(std::shared_ptr<persist::Persist> store, std::string actor_id, std::mutex& mu);

  // Reads the notification record (moving the older one into place once);
  // the cause naming the file when it cannot be read.
  zarvo::base::Status Open() const;

  zarvo::base::Result<domain::VoiceNotifyConfigResp> GetNotify() const;
  zarvo::base::Result<domain::VoiceNotifyConfigResp> SetNotify(const domain::VoiceNotifyConfig& config) const;
  zarvo::base::Result<domain::VoiceHotwordsSetResp> SetHotwords(const domain::VoiceHotwordsSetReq& req) const;
  zarvo::base::Result<domain::VoiceHotwordsGetResp> GetHotwords(const domain::VoiceHotwordsGetReq& req) const;
  zarvo::base::Result<domain::VoiceHotwordsDeleteResp> DeleteHotwords(const domain::VoiceHotwordsDeleteReq& req) const;

  static domain::VoiceNotifyConfig Defaults();

 private:
  // The stored record as JSON (an empty object when there is none).
  zarvo::base::Result<boost::json::object> ReadNotify() const;
  zarvo::base::Result<domain::VoiceNotifyConfig> LoadNotify() const;
  // The binding's record as JSON (an empty object when there is none).
  zarvo::base::Result<boost::json::object> ReadHotwords(const std::string& key) const;
  zarvo::base::Result<domain::VoiceHotwordsBinding> LoadHotwords(const std::string& project,
                                                                 const std::string& agent) const;
  std::string HotwordsKey(const std::string& project, const std::string& agent) const;

  const std::shared_ptr<persist::Persist> store_;
  const std::string actor_id_;
  std::mutex& mu_;
  // The notification record and the older name it moves from.
  const std::unique_ptr<persist::document::Document> notify_;
  const std::unique_ptr<persist::document::Document> legacy_notify_;
};

}  // namespace quillnest::voice

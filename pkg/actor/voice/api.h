// What other code may use of the speech service: its names and call ids.
#pragma once

#include <string_view>

namespace quillnest::voice {

// Fixes the strings and audio type numbers of the speech service as compile-time constants, with
// no dependency beyond the standard string view. Every call id is "voice." followed by an
// operation name. The audio numbers are read in audio.cpp, where PrepareAudio picks the treatment
// of a recording by them and TtsAudioType returns one for a format name.
inline constexpr std::string_view kActorType = "voice";
inline constexpr std::string_view kServiceName = "voice";
inline constexpr std::string_view kStorePrefix = "voice";

inline constexpr std::string_view kCallListAccounts = "voice.list_accounts";
inline constexpr std::string_view kCallCreateAccount = "voice.create_account";
inline constexpr std::string_view kCallUpdateAccount = "voice.update_account";
inline constexpr std::string_view kCallDeleteAccount = "voice.delete_account";
inline constexpr std::string_view kCallActivateAccount = "voice.activate_account";
inline constexpr std::string_view kCallRecognize = "voice.recognize";
inline constexpr std::string_view kCallSynthesize = "voice.synthesize";
inline constexpr std::string_view kCallClone = "voice.clone";
inline constexpr std::string_view kCallDesign = "voice.design";
inline constexpr std::string_view kCallConfigExport = "voice.config_export";
inline constexpr std::string_view kCallConfigImport = "voice.config_import";
inline constexpr std::string_view kCallGetNotifyConfig = "voice.get_notify_config";
inline constexpr std::string_view kCallSetNotifyConfig = "voice.set_notify_config";
inline constexpr std::string_view kCallSetHotwords = "voice.set_hotwords";
inline constexpr std::string_view kCallGetHotwords = "voice.get_hotwords";
inline constexpr std::string_view kCallDeleteHotwords = "voice.delete_hotwords";

// Audio types of `VoiceAudio`.
inline constexpr int kAudioPCM16k = 2;
inline constexpr int kAudioWAV = 3;
// PrepareAudio refuses this type for received audio; TtsAudioType returns it for any format other
// than exactly "wav".
inline constexpr int kAudioMP3 = 4;
// The numbers skip 5, so code must not treat them as a dense range.
inline constexpr int kAudioM4A = 6;

}  // namespace quillnest::voice

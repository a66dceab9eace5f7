/*
 * Sends recognition and synthesis calls through a `Harness` to HTTP servers set up by the test,
 * then checks the answer together with what the server received, what was logged and which
 * diagnostic files were left. Accounts are created through the same calls, and a server has to
 * exist before its account because its URL becomes the account's base URL. The WAV header writer
 * and the diagnostic copies are also tested directly, without a harness. Tests that touch files
 * make their own temporary directory, so file counts start from nothing. The last test replaces
 * the canned replies with command-line speech tools and feeds synthesized audio back into
 * recognition.
 */
#include "pkg/actor/voice/pipeline.h"

#include <sys/stat.h>
#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/actor/voice/testing/harness.h"
#include "pkg/actor/voice/testing/http_server.h"
#include "pkg/actor/voice/testing/multipart.h"
#include "pkg/domain/gen/voice.h"

// Requests name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::voice {
namespace {

namespace fs = std::filesystem;
namespace zs = zarvo::schema;
using testing::Harness;
using testing::HttpServer;
using testing::ReadFile;
using testing::Received;
using testing::Reply;
using testing::TempDir;

// Lists a directory in path order, since directory iteration has no defined order and the tests
// index into the result. The `error_code` overload gives an empty list for a directory that does
// not exist, so a test can assert that no failure copy was made before anything created
// `failures`.
std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads a little-endian number from the highest byte down: the bytes 80 3E 00 00 give 0, 0, 0x3E,
// then 0x3E80, which is 16000. Without the cast to `unsigned char`, a byte of 0x80 or more could
// be sign-extended and overwrite the upper bits. The caller makes sure that `at + 3` is inside
// `d`.
std::uint32_t U32(std::string_view d, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}
// Same byte order as `U32`. The shift and the OR are done in `int`, hence the cast back to 16
// bits.
std::uint16_t U16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | (static_cast<unsigned char>(d[at + 1]) << 8));
}

// Returns the id of the new account, or an empty string after recording a non-fatal failure, so
// the test goes on. When the kind had no account before, the new one also serves requests that
// name no account; several tests depend on that and ignore the returned id.
std::string CreateAccount(Harness& h, std::string kind, std::string provider, std::string base = "",
                          std::string model = "") {
  auto r = h.Call<domain::VoiceAccountCreateResp>(
      kCallCreateAccount,
      domain::VoiceAccountCreateReq{
          .Kind = kind, .Name = provider, .Provider = provider, .APIKey = "k", .Model = model, .BaseURL = base});
  EXPECT_TRUE(r) << r.error().Text();
  return r ? r->Account.ID : "";
}

// Leaves `AccountID` empty, which selects the active account for speech recognition; a case that
// wants a particular account sets the id on the result.
domain::VoiceRecognizeReq Speech(int type, std::string data, std::vector<std::string> hotwords = {}) {
  domain::VoiceRecognizeReq r;
  r.Audio.AudioType = type;
  r.Audio.Data = zs::Bytes(std::move(data));
  r.Hotwords = std::move(hotwords);
  return r;
}

// The lengths cover no samples at all, an odd byte count and an ordinary block. In each case the
// output is exactly the 44-byte header followed by the unchanged input.
TEST(PcmToWav, WritesTheCanonicalHeader) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{7}, std::size_t{320}}) {
    const std::string pcm(n, '\x5a');
    const std::string wav = PcmToWav(pcm, 16000);
    ASSERT_EQ(wav.size(), n + 44);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes (the tag and the size itself), so it is 44 - 8 +
    // n: 356 for 320 bytes of samples.
    EXPECT_EQ(U32(wav, 4), n + 36);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    // A PCM format chunk is 16 bytes long; the next two fields are format 1 (uncompressed PCM) and
    // one channel.
    EXPECT_EQ(U32(wav, 16), 16u);
    EXPECT_EQ(U16(wav, 20), 1);
    EXPECT_EQ(U16(wav, 22), 1);
    EXPECT_EQ(U32(wav, 24), 16000u);
    // Bytes per second: 16000 samples of 2 bytes on one channel make 32000. The block size below
    // is 2 for the same reason, and 16 is the bits per sample.
    EXPECT_EQ(U32(wav, 28), 32000u);
    EXPECT_EQ(U16(wav, 32), 2);
    EXPECT_EQ(U16(wav, 34), 16);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(U32(wav, 40), n);
    EXPECT_EQ(wav.substr(44), pcm);
  }
}

// The limit of 3 is applied to each directory on its own, and in `failures` it counts recordings,
// so the meta files do not use it up.
TEST(DiagnosticCopies, PrivateUniqueAndBounded) {
  TempDir dir;
  DiagnosticCopies copies(dir.path, 3);
  // All saves carry the same type and bytes. If file names came from the content alone, one file
  // would remain; three remaining files show that repeated saves get separate names.
  for (int i = 0; i < 5; ++i) copies.SaveIncoming(2, "same");
  for (int i = 0; i < 5; ++i) copies.SaveFailed(4, "same", "openai", "boom");
  const std::vector<fs::path> incoming = Files(dir.path / "incoming");
  EXPECT_EQ(incoming.size(), 3u) << "only the newest copies are kept";
  const std::vector<fs::path> failures = Files(dir.path / "failures");
  EXPECT_EQ(failures.size(), 6u) << "three pairs of a recording and its meta file";
  struct stat st {};
  // `st_mode` also holds the file type, so it is masked down to the permission bits before
  // comparing: the directory is open to its owner only, and each file is readable and writable by
  // its owner only.
  ASSERT_EQ(::stat((dir.path / "incoming").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const fs::path& p : incoming) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    EXPECT_EQ(ReadFile(p), "same");
  }
  // The recording and its meta file have different endings, and either could sort last, so the
  // meta file is picked from the last two entries by its suffix.
  const fs::path meta =
      failures.back().string().ends_with(".meta.json") ? failures.back() : failures[failures.size() - 2];
  const std::string text = ReadFile(meta);
  EXPECT_NE(text.find("\"provider\": \"openai\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"error\": \"boom\""), std::string::npos) << text;
  // The length is that of the recording "same", 4 bytes, not of the meta file.
  EXPECT_NE(text.find("\"dataLen\": 4"), std::string::npos) << text;
}

// A stand-in transcription and speech service that records what it got.
struct FakeService {
  // Picks the reply by the end of the target. Any target other than speech gets the transcription
  // reply with status 200, which `FailuresAndWhatTheyLeaveBehind` uses to tell an old base URL
  // from a new one.
  HttpServer server{[](const Received& r) {
    if (r.target.ends_with("/audio/speech")) return Reply{.body = "SOUND"};
    return Reply{.body = R"({"text":"heard"})"};
  }};
  // The provider appends its own path to this base, so a recognition arrives at
  // `/v1/audio/transcriptions`.
  std::string Base() const { return server.URL() + "/v1"; }
};

// Only headerless PCM is changed on its way out: it is wrapped as a WAV and sent under a WAV name.
// WAV and M4A data go out byte for byte, even when the WAV data is not a WAV at all.
TEST(Recognize, PreparesEachAudioTypeForTheProvider) {
  TempDir dir;
  FakeService fake;
  Harness h(dir.path);
  CreateAccount(h, "stt", "openai_custom", fake.Base());
  const std::string pcm(100, '\x01');
  struct Case {
    int type;
    std::string data, file_name, file;
  } cases[] = {
      {kAudioPCM16k, pcm, "recording.wav", PcmToWav(pcm, 16000)},
      {kAudioWAV, "not a wav at all", "recording.wav", "not a wav at all"},
      {kAudioM4A, "M4ABYTES", "recording.m4a", "M4ABYTES"},
  };
  for (const Case& c : cases) {
    auto r = h.Call<domain::VoiceRecognizeResp>(kCallRecognize, Speech(c.type, c.data, {"alpha", "beta"}));
    ASSERT_TRUE(r) << c.type << ": " << r.error().Text();
    EXPECT_EQ(r->Text, "heard");
    // The calls run one after another, so the last request recorded is the one made by this case.
    const Received got = fake.server.Requests().back();
    EXPECT_EQ(got.target, "/v1/audio/transcriptions");
    testing::Form form = testing::ParseForm(got.Header("Content-Type"), got.body);
    EXPECT_EQ(form.file_name, c.file_name) << c.type;
    EXPECT_EQ(form.file, c.file) << c.type;
    // The hotwords travel in the `prompt` field, joined by a single blank in the order given.
    EXPECT_EQ(form.fields["prompt"], "alpha beta");
  }
  // The log covers all three calls, so a count of exactly 1 shows that the invalid WAV was
  // reported and that neither of the other two types was checked as a WAV.
  const std::vector<std::string> log = h.Messages();
  EXPECT_EQ(std::count(log.begin(), log.end(), "voice: not a valid WAV file"), 1)
      << "only the type-3 bytes are looked at; M4A passes unanalysed";
  EXPECT_NE(std::find(log.begin(), log.end(), "voice: openai recognize success"), log.end());
  // Each of the three recognitions left an incoming copy, while success leaves nothing in
  // `failures`.
  EXPECT_EQ(Files(h.Copies() / "incoming").size(), 3u);
  EXPECT_TRUE(Files(h.Copies() / "failures").empty());
}

// The steps share one harness, so accounts and files add up and the order matters. The failure
// directory holds 0 files until a provider refuses the audio, then 2, and 4 at the end.
TEST(Recognize, FailuresAndWhatTheyLeaveBehind) {
  TempDir dir;
  FakeService fake;
  Harness h(dir.path);
  EXPECT_EQ(h.Err(kCallRecognize, Speech(kAudioPCM16k, "pcm")), "voice: voice: no active stt account configured");
  // The incoming copy is kept even though no account could be found for the request.
  EXPECT_EQ(Files(h.Copies() / "incoming").size(), 1u);
  EXPECT_TRUE(Files(h.Copies() / "failures").empty()) << "no account: no failure copy";

  // This is the only recognition account so far, so the next request, which names none, is served
  // by it.
  const std::string web = CreateAccount(h, "stt", "web_speech");
  EXPECT_EQ(h.Err(kCallRecognize, Speech(kAudioPCM16k, "pcm")),
            "voice: provider 'web_speech' requires client-side processing");
  EXPECT_TRUE(Files(h.Copies() / "failures").empty());

  const std::string chat = CreateAccount(h, "stt", "openai_chat_audio");
  // Names the account in the request, so each step below tests the account it means, whichever one
  // is active.
  auto rec = [&](const std::string& id, int type) {
    domain::VoiceRecognizeReq r = Speech(type, "data");
    r.AccountID = id;
    return h.Err(kCallRecognize, r);
  };
  // The account could be created, but its provider has no recognition; such a refusal leaves no
  // failure copy.
  EXPECT_EQ(rec(chat, kAudioPCM16k), "voice: unknown provider 'openai_chat_audio'");
  EXPECT_TRUE(Files(h.Copies() / "failures").empty());

  const std::string openai = CreateAccount(h, "stt", "openai", fake.Base());
  // The first failure that is kept: the provider is known but does not take MP3, which leaves a
  // recording and its meta file.
  EXPECT_EQ(rec(openai, kAudioMP3), "voice: voice: unsupported audio format");
  std::vector<fs::path> failures = Files(h.Copies() / "failures");
  ASSERT_EQ(failures.size(), 2u);
  // The meta file sorts after its recording, so it is entry 1. The `ASSERT_EQ` on the size has to
  // come first, or a short list would be indexed past its end.
  EXPECT_NE(ReadFile(failures[1]).find("\"provider\": \"openai\""), std::string::npos);

  // An account named by id still has to be of the right kind; a synthesis account is refused for
  // recognition although its provider supports both.
  const std::string tts = CreateAccount(h, "tts", "openai", fake.Base());
  EXPECT_EQ(rec(tts, kAudioPCM16k), "voice: voice: account " + tts + " is kind tts, cannot serve stt");
  EXPECT_EQ(rec("va_missing", kAudioPCM16k), "voice: voice: account va_missing not found");

  // This first URL still leads to `fake`, which would answer "heard". Getting the 503 instead
  // proves that the request after the update reads the account's new base URL.
  const std::string broken = CreateAccount(h, "stt", "openai", fake.server.URL() + "/gone");
  HttpServer failing([](const Received&) { return Reply{.status = 503, .body = "down"}; });
  auto r = h.Call<domain::VoiceAccountUpdateResp>(
      kCallUpdateAccount, domain::VoiceAccountUpdateReq{.ID = broken, .BaseURL = failing.URL()});
  ASSERT_TRUE(r);
  EXPECT_EQ(rec(broken, kAudioPCM16k), "voice: openai recognize: http 503: down");
  // Two files from the MP3 and two from the 503. The wrong kind and the missing account in between
  // added none.
  EXPECT_EQ(Files(h.Copies() / "failures").size(), 4u);
}

TEST(Synthesize, NamesTheAudioTypeAndPrefersTheRequestModel) {
  TempDir dir;
  FakeService fake;
  Harness h(dir.path);
  // No account exists yet, but the error is about the input, so empty input is refused before an
  // account is looked up.
  EXPECT_EQ(h.Err(kCallSynthesize, domain::VoiceSynthesizeReq{.Input = ""}), "voice: synthesize input is empty");
  EXPECT_EQ(h.Err(kCallSynthesize, domain::VoiceSynthesizeReq{.Input = "hi"}),
            "voice: voice: no active tts account configured");
  CreateAccount(h, "tts", "openai", fake.Base(), "account-model");
  // Only the exact lower-case "wav" is answered as WAV; "WAV" and an empty format are both
  // reported as MP3. A model in the request wins over the account's, and an empty one falls back
  // to it.
  struct Case {
    std::string format, model;
    int type;
    std::string sent_model;
  } cases[] = {
      {"wav", "", kAudioWAV, "account-model"},
      {"WAV", "request-model", kAudioMP3, "request-model"},
      {"mp3", "", kAudioMP3, "account-model"},
      {"", "", kAudioMP3, "account-model"},
  };
  for (const Case& c : cases) {
    // Input of two blanks is not empty: it passes the check and has to reach the provider
    // untrimmed.
    auto r = h.Call<domain::VoiceSynthesizeResp>(
        kCallSynthesize, domain::VoiceSynthesizeReq{.Input = "  ", .Model = c.model, .Format = c.format});
    ASSERT_TRUE(r) << c.format << ": " << r.error().Text();
    EXPECT_EQ(r->Audio.AudioType, c.type) << c.format;
    EXPECT_EQ(r->Audio.Data.str(), "SOUND");
    const std::string body = fake.server.Requests().back().body;
    // The search string includes the quotes and has no blank after the colon, so it relies on the
    // request body being compact JSON.
    EXPECT_NE(body.find("\"model\":\"" + c.sent_model + "\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"input\":\"  \""), std::string::npos) << "blank input is sent: " << body;
  }
  // Naming the account by id is needed here, since requests without one go to the `openai` account
  // that served the cases above.
  const std::string baidu = CreateAccount(h, "tts", "baidu");
  EXPECT_EQ(h.Err(kCallSynthesize, domain::VoiceSynthesizeReq{.Input = "hi", .AccountID = baidu}),
            "voice: tts not implemented for provider 'baidu'");
  const std::string web = CreateAccount(h, "tts", "web_speech");
  EXPECT_EQ(h.Err(kCallSynthesize, domain::VoiceSynthesizeReq{.Input = "hi", .AccountID = web}),
            "voice: provider 'web_speech' cannot synthesize server-side");
}

// Real speech behind the providers' wire protocols: espeak-ng answers
// "/audio/speech" with a WAV, pocketsphinx answers "/audio/transcriptions".
// The request's "prompt" (the hotwords, blank-joined by the recognizer)
// becomes the recognizer's phrase list when the test passes one phrase per
// hotword joined with "|".
class LocalSpeech {
 public:
  // The handler captures `this`, so the object has to stay at its address while the server runs.
  explicit LocalSpeech(fs::path dir) : dir_(std::move(dir)), server_([this](const Received& r) { return Answer(r); }) {}
  std::string Base() const { return server_.URL() + "/v1"; }

 private:
  Reply Answer(const Received& r) {
    // Every request uses the same file names in `dir_`, so requests are answered one at a time;
    // otherwise one could overwrite another's input before its tool has read it.
    std::lock_guard lk(mu_);
    const fs::path in = dir_ / "in.wav";
    const fs::path out = dir_ / "out.wav";
    const fs::path text = dir_ / "text.txt";
    const fs::path heard_file = dir_ / "heard.txt";
    const fs::path grammar = dir_ / "phrases.gram";
    if (r.target.ends_with("/audio/speech")) {
      // The input goes through a file, never the command line.
      const std::string body = r.body;
      // 9 is the length of `"input":"`, so `at` is the first character of the value, which then
      // runs to the next quote. This fits compact JSON and plain text without quotes or escapes,
      // which is what the test sends.
      const std::size_t at = body.find("\"input\":\"") + 9;
      // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
      // file before the tool opens it.
      std::ofstream(text) << body.substr(at, body.find('"', at) - at);
      const std::string cmd = "espeak-ng -s 140 -w '" + out.string() + "' -f '" + text.string() + "'";
      if (std::system(cmd.c_str()) != 0) return Reply{.status = 500, .body = "espeak-ng failed"};
      return Reply{.headers = {{"Content-Type", "audio/wav"}}, .body = ReadFile(out)};
    }
    testing::Form form = testing::ParseForm(r.Header("Content-Type"), r.body);
    std::ofstream(in, std::ios::binary) << form.file;
    std::string cmd = "pocketsphinx_continuous -infile '" + in.string() + "' -logfn /dev/null";
    // With the prompt "stop | open the door | hello computer" the rule allows exactly those three
    // phrases. Without a prompt no grammar is passed and the tool uses its default model.
    if (const auto p = form.fields.find("prompt"); p != form.fields.end()) {
      std::ofstream(grammar) << "#JSGF V1.0;\ngrammar phrases;\npublic <phrase> = " << p->second << ";\n";
      cmd += " -jsgf '" + grammar.string() + "'";
    }
    cmd += " > '" + heard_file.string() + "'";
    if (std::system(cmd.c_str()) != 0) return Reply{.status = 500, .body = "pocketsphinx failed"};
    // The text is put into the JSON reply without escaping, so the trailing line break has to go:
    // a raw line break inside a JSON string is invalid.
    std::string heard = ReadFile(heard_file);
    while (!heard.empty() && (heard.back() == '\n' || heard.back() == ' ')) heard.pop_back();
    return Reply{.body = "{\"text\":\"" + heard + "\"}"};
  }

  // The order matters: members are built top to bottom and destroyed in reverse, so the directory
  // and the mutex exist before the server can call `Answer` and outlive it at the end.
  fs::path dir_;
  std::mutex mu_;
  HttpServer server_;
};

// 16 kHz mono 16-bit PCM without a header, as the glasses send it; no
// dither, so the samples are the same on every run.
std::string Resample16k(const fs::path& dir, const std::string& wav) {
  // The stream closes at the end of the statement, so the whole file is on disk before `sox` runs.
  std::ofstream(dir / "spoken.wav", std::ios::binary) << wav;
  // Raw output has no header to describe itself, so rate, channels, width and encoding are spelled
  // out to match what `kAudioPCM16k` promises.
  const std::string cmd = "sox -D '" + (dir / "spoken.wav").string() +
                          "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + (dir / "spoken.raw").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return ReadFile(dir / "spoken.raw");
}

// Needs `espeak-ng`, `sox` and `pocketsphinx_continuous` on the machine; a missing tool makes its
// command fail, and the test fails rather than being skipped. Both accounts use the same server
// and differ only in kind.
TEST(LocalSpeech, SpeakThenDictateThroughTheRealTools) {
  TempDir dir;
  LocalSpeech speech(dir.path);
  Harness h(dir.path);
  CreateAccount(h, "tts", "openai_custom", speech.Base());
  CreateAccount(h, "stt", "openai_custom", speech.Base());
  auto spoken = h.Call<domain::VoiceSynthesizeResp>(
      kCallSynthesize, domain::VoiceSynthesizeReq{.Input = "open the door", .Format = "wav"});
  ASSERT_TRUE(spoken) << spoken.error().Text();
  EXPECT_EQ(spoken->Audio.AudioType, kAudioWAV);
  // More than 44 bytes means there are samples after the header.
  ASSERT_GT(spoken->Audio.Data.size(), 44u);
  EXPECT_EQ(spoken->Audio.Data.str().substr(0, 4), "RIFF");

  const std::string pcm = Resample16k(dir.path, spoken->Audio.Data.str());
  ASSERT_FALSE(pcm.empty());
  // The bars are part of the hotwords, so joining them with blanks gives the alternatives of the
  // grammar. Limiting the recognizer to three phrases is what makes an exact comparison of the
  // text reasonable.
  auto heard = h.Call<domain::VoiceRecognizeResp>(
      kCallRecognize, Speech(kAudioPCM16k, pcm, {"stop |", "open the door |", "hello computer"}));
  ASSERT_TRUE(heard) << heard.error().Text();
  EXPECT_EQ(heard->Text, "open the door");
}

}  // namespace
}  // namespace quillnest::voice

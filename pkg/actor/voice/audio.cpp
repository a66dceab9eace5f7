// Audio preparation, WAV header reading and the diagnostic copies.
#include "pkg/actor/voice/audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "pkg/actor/voice/api.h"
#include "zarvo/base/text.h"

namespace quillnest::voice {

namespace zb = zarvo::base;
namespace fs = std::filesystem;

// Turns received audio into a form a provider can take, logs what a WAV header says, and keeps
// bounded folders of recordings for diagnosis. PrepareAudio chooses by type number and uses
// PcmToWav for raw samples. Both save methods run the same sequence: make the folder, claim a free
// name while writing the data, then prune old copies. No lock is held between these steps; the
// file system's exclusive create settles which writer gets a name. The error object here is
// allocated once and never deleted, so the reference stays valid even during program shutdown.
const zb::Error& kErrUnsupportedAudio = *new zb::Error("voice: unsupported audio format");

namespace {

// Low byte first, as WAV requires, whatever the byte order of the machine.
void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Reads a little-endian number by starting at its last byte: bytes 80 3e give 0x3e, then 0x3e80,
// which is 16000. The caller must make sure that `at + bytes` lies within `d`.
std::uint32_t GetU(std::string_view d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

// "YYYYMMDD_HHMMSS.mmm" in local time.
std::string LocalStamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  // Milliseconds are padded to three digits (7 becomes "007"), so that names of the same second
  // still sort by time.
  return fmt::format("{}.{:03d}", buf, ms);
}

// RFC 3339 in local time with the fraction's trailing zeros dropped.
std::string LocalRFC3339() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long long ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1'000'000'000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // The guard also ends the loop below: a non-zero fraction has a digit other than '0' to stop at.
  // 500000000 ns becomes ".5", and a whole second gets no fraction at all.
  if (ns > 0) {
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off first so that the divisions work on a positive number: -12600 seconds
  // gives 3 hours and 30 minutes, written "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

bool WriteExclusive(const fs::path& path, std::string_view data) {
  // O_EXCL makes checking for the name and creating it one step, so two writers can't both get the
  // same file. An existing file is left untouched and errno is EEXIST.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  // write may take fewer bytes than asked, so the loop continues from `done`. Empty data skips it
  // and leaves an empty file.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close runs whether or not the writing worked, and its own failure counts as a failed write
  // too.
  return ::close(fd) == 0 && ok;
}

void MakeFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Set separately because create_directories applies the process umask and leaves the mode of an
  // existing folder alone. Errors are dropped here; a folder that can't be used shows up when the
  // file is created.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Claims a free "<stem>[-n].bin" in `dir`; empty when none could be made.
// A stem is unique once its ".bin" exists, so its meta file follows it.
fs::path Claim(const fs::path& dir, const std::string& stem, std::string_view data, std::string& claimed) {
  for (int n = 0; n < 1000; ++n) {
    // The first try uses the plain stem, later ones "-1" to "-999". `claimed` tells the caller
    // which stem was used, so that the meta file can share it.
    claimed = n == 0 ? stem : fmt::format("{}-{}", stem, n);
    const fs::path p = dir / (claimed + ".bin");
    if (WriteExclusive(p, data)) return p;
    // Only a taken name is worth another try. After any other error the path is returned all the
    // same, so a non-empty result doesn't prove that the file was written.
    if (errno != EEXIST) return p;
  }
  return {};
}

// Keeps the newest `keep` stems of `dir` (names sort by time), deleting the
// files of older ones.
void Prune(const fs::path& dir, std::size_t keep) {
  std::error_code ec;
  // The set merges a recording and its meta file into one entry, so `keep` counts recordings
  // rather than files, and it yields the names in ascending order, oldest time first.
  std::set<std::string> stems;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".meta.json")) {
      name.resize(name.size() - 10);
    } else if (name.ends_with(".bin")) {
      name.resize(name.size() - 4);
    } else {
      // Files with other endings are neither counted nor deleted.
      continue;
    }
    stems.insert(std::move(name));
  }
  // Must come before the subtraction below, which is unsigned and would wrap to a huge count,
  // deleting everything.
  if (stems.size() <= keep) return;
  // A counter suffix sorts after its plain stem, which is also the order
  // the two were written in.
  std::size_t extra = stems.size() - keep;
  for (const std::string& s : stems) {
    // With 203 stems and `keep` at 200, `extra` is 3: three stems are deleted and the fourth pass
    // stops.
    if (extra-- == 0) break;
    fs::remove(dir / (s + ".bin"), ec);
    // Removing a file that doesn't exist is no error, so stems without a meta file need no special
    // case.
    fs::remove(dir / (s + ".meta.json"), ec);
  }
}

}  // namespace

// Only the type number decides; the bytes are not inspected, so data labelled WAV passes whatever
// it holds.
zb::Result<PreparedAudio> PrepareAudio(int audio_type, std::string_view data) {
  switch (audio_type) {
    case kAudioPCM16k: return PreparedAudio{.data = PcmToWav(data, 16000), .format = "wav"};
    case kAudioWAV: return PreparedAudio{.data = std::string(data), .format = "wav"};
    case kAudioM4A: return PreparedAudio{.data = std::string(data), .format = "m4a"};
    default: return zb::Fail(kErrUnsupportedAudio);
  }
}

std::string PcmToWav(std::string_view pcm, std::uint32_t sample_rate) {
  std::string out;
  out.reserve(44 + pcm.size());
  const auto n = static_cast<std::uint32_t>(pcm.size());
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the samples. One second at
  // 16000 Hz is 32000 bytes, giving 32036.
  PutU32(out, n + 36);
  out += "WAVEfmt ";
  PutU32(out, 16);
  PutU16(out, 1);
  PutU16(out, 1);
  PutU32(out, sample_rate);
  // Bytes per second: one channel of 2-byte samples, so 16000 Hz gives 32000. The 2 that follows
  // is the size of one sample frame.
  PutU32(out, sample_rate * 2);
  PutU16(out, 2);
  PutU16(out, 16);
  out += "data";
  PutU32(out, n);
  out.append(pcm);
  return out;
}

void AnalyzeWAV(std::string_view d, wendrel::actor::Logger& log) {
  // All fixed offsets read below lie under 44, so this check keeps every later access in range.
  if (d.size() < 44) {
    log.Error("voice: wav too short for header", {"len", static_cast<std::int64_t>(d.size())});
    return;
  }
  if (d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WAVE") {
    log.Error("voice: not a valid WAV file", {"header", zb::Quote(d.substr(0, 12))});
    return;
  }
  if (d.substr(12, 4) != "fmt ") {
    log.Error("voice: WAV missing fmt chunk", {"chunk", zb::Quote(d.substr(12, 4))});
    return;
  }
  // Expects "data" right after a 16-byte fmt chunk. A WAV with another chunk in between is logged
  // as an error here, though PrepareAudio would still pass it.
  if (d.substr(36, 4) != "data") {
    log.Error("voice: WAV missing data chunk", {"chunk", zb::Quote(d.substr(36, 4))});
    return;
  }
  log.Info("voice: WAV analysis",
           {"format", static_cast<std::int64_t>(GetU(d, 20, 2)), "channels", static_cast<std::int64_t>(GetU(d, 22, 2)),
            "sampleRate", static_cast<std::int64_t>(GetU(d, 24, 4)), "byteRate",
            static_cast<std::int64_t>(GetU(d, 28, 4)), "blockAlign", static_cast<std::int64_t>(GetU(d, 32, 2)),
            "bitsPerSample", static_cast<std::int64_t>(GetU(d, 34, 2)), "dataSize",
            static_cast<std::int64_t>(GetU(d, 40, 4)), "fileSize", static_cast<std::int64_t>(d.size())});
}

// The comparison respects letter case, so "WAV" gives MP3, as does an empty format.
int TtsAudioType(std::string_view format) { return format == "wav" ? kAudioWAV : kAudioMP3; }

std::string DiagnosticCopies::SaveIncoming(int audio_type, std::string_view data) const {
  const fs::path dir = root_ / "incoming";
  MakeFolder(dir);
  const std::string stem = fmt::format("{}_type{}_len{}", LocalStamp(), audio_type, data.size());
  std::string claimed;
  fs::path p = Claim(dir, stem, data, claimed);
  // Claim returns an empty path only when all 1000 names are taken; the plain name is then
  // reported.
  if (p.empty()) p = dir / (stem + ".bin");
  Prune(dir, keep_);
  return p.string();
}

void DiagnosticCopies::SaveFailed(int audio_type, std::string_view data, std::string_view provider,
                                  std::string_view error) const {
  const fs::path dir = root_ / "failures";
  MakeFolder(dir);
  const std::string stem = fmt::format("{}_type{}_len{}", LocalStamp(), audio_type, data.size());
  std::string claimed;
  fs::path bin = Claim(dir, stem, data, claimed);
  // The existence check is needed because Claim also returns a path when creating the file failed.
  if (bin.empty() || !fs::exists(bin)) {
    std::fprintf(stderr, "voice: failed to write %s: could not create the file\n", (dir / (stem + ".bin")).c_str());
    if (bin.empty()) return;
    // The recording is missing but the folder may still take a small file, so the meta file is
    // tried under the plain stem.
    claimed = stem;
  }
  // Keys in alphabetical order, two-blank indentation.
  std::string meta = "{\n";
  meta += fmt::format("  \"audioType\": {},\n", audio_type);
  std::string q;
  // The path, error and provider are free text and may hold quotes or backslashes, so each goes
  // through the JSON quoting. `q` is appended to, hence the clear before each reuse.
  zb::AppendJSONQuoted(q, bin.string());
  meta += "  \"binFile\": " + q + ",\n";
  meta += fmt::format("  \"dataLen\": {},\n", data.size());
  q.clear();
  zb::AppendJSONQuoted(q, error);
  meta += "  \"error\": " + q + ",\n";
  q.clear();
  zb::AppendJSONQuoted(q, provider);
  meta += "  \"provider\": " + q + ",\n";
  meta += "  \"timestamp\": \"" + LocalRFC3339() + "\"\n}";
  (void)WriteExclusive(dir / (claimed + ".meta.json"), meta);
  Prune(dir, keep_);
}

}  // namespace quillnest::voice

// The stored document's shape and sealing, the audit ring's bounds, the
// asset side store on a temporary folder, and the redaction of failure texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/actor/appmanager/state/assets.h"
#include "pkg/actor/appmanager/state/audit.h"
#include "pkg/actor/appmanager/state/document.h"
#include "pkg/actor/appmanager/state/records.h"
#include "pkg/actor/appmanager/state/redact.h"
#include "pkg/persist/testing/test_support.h"
#include "pkg/vault/vault.h"
#include "zarvo/base/text.h"
#include "zarvo/transport/json.h"

namespace quillnest::appmanager::state {
namespace {

namespace fs = std::filesystem;
namespace zs = zarvo::schema;

// The key is the same on each call, so what one vault seals another one from here can open. Tests
// of a mismatched key build their own vault.
vault::KeyVault TestVault() { return vault::KeyVault(std::string(32, 'k')); }

// The searches below are for compact text, with no space after a colon or comma.
std::string JSON(const Document& d) { return *zarvo::transport::MarshalJSON(d); }

TEST(DocumentTest, MembersComeInOrderAndAnEmptyRingIsNull) {
  Tables t;
  t.apps["a"].ID = "a";
  t.records["a"].Manifest.ID = "a";
  // SealTables takes the tables by value, so t keeps its clear contents and can be filled further
  // and sealed again below.
  auto doc = SealTables(t, TestVault());
  ASSERT_TRUE(doc);
  const std::string json = JSON(*doc);
  EXPECT_TRUE(json.starts_with(R"({"apps":{"a":)")) << json;
  const auto records = json.find(R"("records":)");
  // Searching for key and value together tells a ring written as null from one written as an empty
  // list or left out.
  const auto audit = json.find(R"("auditRecords":null)");
  ASSERT_NE(records, std::string::npos);
  ASSERT_NE(audit, std::string::npos) << json;
  EXPECT_LT(records, audit);
  // The names are searched without quotes or colon, so they may not turn up anywhere in the text.
  EXPECT_EQ(json.find("pendingReloads"), std::string::npos);
  EXPECT_EQ(json.find("generatedManifests"), std::string::npos);
  EXPECT_EQ(json.find("exportSigKey"), std::string::npos);

  // With the optional tables filled, their keys must now appear, and in their fixed places.
  appbinding::AuditRecord x;
  x.Callable = "x";
  t.audit.push_back(x);
  t.generated_manifests["apps/notes"].AppDefHash = "h";
  // The key is raw bytes, here 64 unprintable ones, and has to take a text form before it can
  // stand in JSON.
  t.export_sig_key = std::string(64, '\x07');
  const std::string full = JSON(*SealTables(t, TestVault()));
  // The search text runs as far as "Time", which also pins that key as the first one of an audit
  // record.
  EXPECT_LT(full.find(R"("auditRecords":[{"Time":)"), full.find(R"("generatedManifests")")) << full;
  EXPECT_LT(full.find(R"("generatedManifests")"), full.find(R"("exportSigKey")"));
}

TEST(DocumentTest, AnOlderDocumentReadsAsEmptyTables) {
  Document d;
  // The text has neither auditRecords nor any of the three later keys. The optional audit list
  // therefore stays unset, and OpenDocument must turn that into an empty vector.
  ASSERT_TRUE(
      zarvo::transport::UnmarshalJSON(R"({"apps":{},"records":{"a":{"manifest":{"Id":"a"},"state":"running"}}})", d));
  Tables t = OpenDocument(std::move(d), TestVault());
  EXPECT_TRUE(t.pending_reloads.empty());
  EXPECT_TRUE(t.generated_manifests.empty());
  EXPECT_TRUE(t.export_sig_key.empty());
  EXPECT_TRUE(t.audit.empty());
  EXPECT_EQ(t.records.at("a").State, "running");
}

TEST(DocumentTest, GeneratedManifestsAndPendingReloadsComeBack) {
  Tables t;
  // The table key holds the control character 0x1f, which must survive the trip through JSON. In
  // the literal the hex escape ends at the "n" because that is no hex digit; a name starting with
  // a to f would be swallowed by the escape.
  t.generated_manifests["apps/notes\x1fnotes"] =
      GeneratedManifest{.AppDefHash = "h1", .Files = {{"main.go", "package main"}}, .BundleSnapshots = {}};
  t.pending_reloads["n"].PackageHash = "p";
  // This secret lies inside the reload's old record, not in the record table, so sealing the
  // record table alone would leave it readable.
  t.pending_reloads["n"].OldRecord.SessionSecret = "old-secret";
  const std::string json = JSON(*SealTables(t, TestVault()));
  EXPECT_EQ(json.find("old-secret"), std::string::npos);
  Document back;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(json, back));
  Tables opened = OpenDocument(std::move(back), TestVault());
  EXPECT_EQ(opened.generated_manifests.at("apps/notes\x1fnotes").Files.at("main.go"), "package main");
  EXPECT_EQ(opened.pending_reloads.at("n").PackageHash, "p");
  EXPECT_EQ(opened.pending_reloads.at("n").OldRecord.SessionSecret, "old-secret");
}

TEST(DocumentTest, SecretsAreSealedAtRestAndClearValuesStillRead) {
  Tables t;
  t.records["n"].SessionSecret = "instance-secret-123";
  t.export_sig_key = std::string(64, 'S');
  auto doc = SealTables(t, TestVault());
  ASSERT_TRUE(doc);
  const std::string json = JSON(*doc);
  EXPECT_EQ(json.find("instance-secret-123"), std::string::npos) << json;
  // A key stored in the clear would appear as base64, not as the raw bytes, so the base64 form is
  // what must be absent.
  EXPECT_EQ(json.find(zarvo::base::Base64Encode(std::string(64, 'S'))), std::string::npos);
  // The sealed value is recognised by its prefix, so the check does not depend on the rest of the
  // sealed text.
  EXPECT_TRUE(doc->Records.at("n").SessionSecret.starts_with(vault::kSealedPrefix));

  Document back;
  ASSERT_TRUE(zarvo::transport::UnmarshalJSON(json, back));
  Tables opened = OpenDocument(std::move(back), TestVault());
  EXPECT_EQ(opened.records.at("n").SessionSecret, "instance-secret-123");
  EXPECT_EQ(opened.export_sig_key, std::string(64, 'S'));

  // A document from before sealing: the values stand as written.
  Document clear;
  clear.Records["n"].SessionSecret = "plain-secret";
  // Even a clear export key is held as base64 in the document, and OpenDocument has to decode it
  // back to 64 raw bytes. The session secret above is plain text in its clear form.
  clear.ExportSigKey = zarvo::base::Base64Encode(std::string(64, 'K'));
  Tables from_clear = OpenDocument(std::move(clear), TestVault());
  EXPECT_EQ(from_clear.records.at("n").SessionSecret, "plain-secret");
  EXPECT_EQ(from_clear.export_sig_key, std::string(64, 'K'));

  // Sealed under another key: used unchanged rather than lost.
  Document other;
  other.Records["n"].SessionSecret = doc->Records.at("n").SessionSecret;
  // The vault with the other key cannot open the value, so the live record ends up holding the
  // sealed text itself.
  Tables mismatched = OpenDocument(std::move(other), vault::KeyVault(std::string(32, 'z')));
  EXPECT_EQ(mismatched.records.at("n").SessionSecret, doc->Records.at("n").SessionSecret);
}

// The number goes into Callable so that a test can tell which records are left and in what order.
// The time is set, so Append has no need to stamp it.
appbinding::AuditRecord Audit(int n) {
  appbinding::AuditRecord r;
  r.Callable = std::to_string(n);
  r.Time = zarvo::base::Time::Now();
  return r;
}

TEST(AuditRingTest, TheNewestTenThousandStay) {
  AuditRing ring;
  // The records are numbered 0 to kAuditCapacity, one more than fit. Number 0 is pushed out, which
  // leaves "1" as the oldest and kAuditCapacity as the newest.
  for (int i = 0; i < static_cast<int>(kAuditCapacity) + 1; ++i) (void)ring.Append(Audit(i), zarvo::base::Time::Now());
  const auto ordered = ring.Ordered();
  ASSERT_EQ(ordered.size(), kAuditCapacity);
  EXPECT_EQ(ordered.front().Callable, "1");
  EXPECT_EQ(ordered.back().Callable, std::to_string(kAuditCapacity));
}

TEST(AuditRingTest, EverySixtyFourthAppendAsksForOneWriteAndAWriteRestartsTheCount) {
  AuditRing ring;
  int asked = 0;
  // Append returns true when it asks for a write. Adding up the answers proves one request in 64
  // appends, so a burst does not ask again and again.
  for (int i = 0; i < 64; ++i) asked += ring.Append(Audit(i), zarvo::base::Time::Now()) ? 1 : 0;
  EXPECT_EQ(asked, 1);
  // The request is still unanswered here, and 10 more appends must not repeat it.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(ring.Append(Audit(i), zarvo::base::Time::Now()));
  ring.Written();
  // After Written() the count starts from zero: 63 appends stay quiet and the 64th asks. Had it
  // run on from the last request, the 10 earlier appends would have counted and the request would
  // have come after 54.
  for (int i = 0; i < 63; ++i) EXPECT_FALSE(ring.Append(Audit(i), zarvo::base::Time::Now()));
  EXPECT_TRUE(ring.Append(Audit(63), zarvo::base::Time::Now()));
}

TEST(AuditRingTest, ARecordWithoutTimeIsStamped) {
  AuditRing ring;
  const zarvo::base::Time now = zarvo::base::Time::Now();
  appbinding::AuditRecord r;
  r.Callable = "register";
  (void)ring.Append(r, now);
  // Equality with the time passed in shows that the stamp comes from the argument and not from a
  // clock read inside Append.
  EXPECT_EQ(ring.Ordered().front().Time, now);
}

class AssetStoreTest : public ::testing::Test {
 protected:
  // Declared before store_ because the store's path is built from it; members are set up in this
  // order and torn down in reverse.
  persist::testing::TempDir dir_;
  AssetStore store_{dir_ / "assets"};
  std::vector<std::string> warnings_;
  // Each warning is kept as "message app/asset"; the fourth argument is dropped.
  WarnSink warn_ = [this](std::string_view m, std::string_view app, std::string_view asset, std::string_view) {
    warnings_.push_back(std::string(m) + " " + std::string(app) + "/" + std::string(asset));
  };
  // Counts the entries in the app's own folder. The iterator throws when the folder does not
  // exist, so this is for use after a save has created it.
  std::size_t Blobs(const std::string& app) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / ("assets/" + AssetDirName(app)))) ++n;
    return n;
  }
};

TEST_F(AssetStoreTest, EqualAssetsShareOneBlobAndASecondSaveWritesNone) {
  RecordTable records;
  records["app"].Assets = {{"a.png", zs::Bytes("same")}, {"b.png", zs::Bytes("same")}, {"c.css", zs::Bytes("body{}")}};
  PendingReloadTable pending;
  // Offload changes the table in place, taking the bytes out and leaving references, so each save
  // works on a copy while records keeps the assets.
  RecordTable first = records;
  ASSERT_TRUE(store_.Offload(first, pending));
  // Three assets with two distinct contents give two blobs: "a.png" and "b.png" hold the same
  // bytes.
  EXPECT_EQ(Blobs("app"), 2u);
  const AppRecord& r = first.at("app");
  EXPECT_TRUE(r.Assets.empty());
  ASSERT_EQ(r.AssetRefs.size(), 3u);
  EXPECT_EQ(r.AssetRefs.at("a.png"), r.AssetRefs.at("b.png"));
  EXPECT_EQ(r.AssetRefs.at("a.png"), AssetContentHash("same"));

  // Blobs are never rewritten: their times stay where the test set them.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // The times are set a day back, so that a rewrite, which would bring them to the present, cannot
  // be missed.
  for (const auto& e : fs::directory_iterator(dir_ / "assets/app")) fs::last_write_time(e.path(), old_time);
  RecordTable second = records;
  ASSERT_TRUE(store_.Offload(second, pending));
  EXPECT_EQ(second.at("app").AssetRefs, r.AssetRefs);
  for (const auto& e : fs::directory_iterator(dir_ / "assets/app")) EXPECT_EQ(fs::last_write_time(e.path()), old_time);
}

TEST(AssetDirNameTest, UnsafeIdsGetAHashedFolder) {
  const struct {
    std::string id;
    bool hashed;
  } cases[] = {{"..", true}, {".", true}, {"", true}, {"a/b", true}, {"a\\b", true}, {"com.example.notes", false}};
  for (const auto& c : cases) {
    const std::string name = AssetDirName(c.id);
    if (!c.hashed) {
      EXPECT_EQ(name, c.id);
      continue;
    }
    // A hashed name is "x-" and 16 hex digits, 18 characters in all. The digit check below starts
    // at index 2 to skip the prefix.
    ASSERT_EQ(name.size(), 18u) << c.id;
    EXPECT_TRUE(name.starts_with("x-")) << c.id;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 2), std::string::npos) << c.id;
  }
  // Ids that differ only in the kind of slash must not end up sharing a folder.
  EXPECT_NE(AssetDirName("a/b"), AssetDirName("a\\b"));
}

TEST_F(AssetStoreTest, AMissingOrEditedBlobIsLeftOutButItsReferenceIsKept) {
  RecordTable records;
  records["app"].Assets = {
      {"keep.txt", zs::Bytes("keep")}, {"gone.txt", zs::Bytes("gone")}, {"edit.txt", zs::Bytes("edit")}};
  PendingReloadTable pending;
  ASSERT_TRUE(store_.Offload(records, pending));
  // A copy, taken while all three blobs are intact, to compare with after the damage and the
  // second save.
  const AssetRefMap refs = records.at("app").AssetRefs;
  fs::remove(dir_ / ("assets/app/" + AssetContentHash("gone")));
  // A blob's file name is the hash of its contents, so the new contents no longer match the name.
  persist::testing::WriteFile(dir_ / ("assets/app/" + AssetContentHash("edit")), "edited on disk");

  store_.Rehydrate(records, pending, warn_);
  const AppRecord& r = records.at("app");
  ASSERT_EQ(r.Assets.size(), 1u);
  EXPECT_EQ(r.Assets.at("keep.txt").str(), "keep");
  // The warnings come in the order of the asset names, "edit.txt" before "gone.txt", and not in
  // the order the files were damaged.
  EXPECT_EQ(warnings_,
            (std::vector<std::string>{"appmanager: asset blob corrupt in side store (hash mismatch) app/edit.txt",
                                      "appmanager: asset blob missing from side store app/gone.txt"}));

  // The next save writes what is still held and keeps the other references,
  // so a blob put back by hand is found again.
  ASSERT_TRUE(store_.Offload(records, pending));
  // Only "keep.txt" still has bytes to refer to; the other two references must be carried over
  // from the record as it was.
  EXPECT_EQ(records.at("app").AssetRefs, refs);
}

TEST(AssetStoreWithoutBaseTest, AssetsStayInline) {
  // An empty base path means there is no side store: Offload succeeds and leaves the bytes in the
  // record.
  AssetStore none{""};
  RecordTable records;
  records["app"].Assets = {{"a", zs::Bytes("x")}};
  PendingReloadTable pending;
  ASSERT_TRUE(none.Offload(records, pending));
  EXPECT_EQ(records.at("app").Assets.size(), 1u);
  EXPECT_TRUE(records.at("app").AssetRefs.empty());
}

TEST(RedactTest, PathsAndLength) {
  // In "open /home/u/app/lib.so: denied" the space lets a path begin, "/home/" is one of the known
  // tops, and the run ends at the colon. In the cases with "x", "_" or "." before the slash that
  // character blocks the start, and "/usr" is not among the tops.
  const struct {
    std::string in, want;
  } cases[] = {
      {R"(C:\Users\x\app.dll failed)", "[path] failed"},
      {"open /home/u/app/lib.so: denied", "open [path]: denied"},
      {"load x/home/u/lib.so", "load x/home/u/lib.so"},
      {"load _/home/u/lib.so", "load _/home/u/lib.so"},
      {"load ./home/u/lib.so", "load ./home/u/lib.so"},
      {R"(share \\srv\apps\a.exe gone)", "share [path] gone"},
      {R"(a "/tmp/x" b)", R"(a "[path]" b)"},
      {"/var/log/a and /opt/b/c", "[path] and [path]"},
      {"/usr/lib/a stays", "/usr/lib/a stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactProcessCause(c.in), c.want) << c.in;

  const std::string long_text(600, 'e');
  const std::string cut = RedactProcessCause(long_text);
  // The 600 bytes are cut to 512 and the 14-byte mark is added, so 526 bytes is more than the
  // limit itself.
  EXPECT_EQ(cut.size(), 526u);
  EXPECT_EQ(cut, std::string(512, 'e') + "...(truncated)");
}

TEST(RedactTest, TheCutNeverSplitsACharacter) {
  // 511 ASCII bytes, then a two-byte character straddling the limit.
  const std::string text = std::string(511, 'a') + "\xc3\xa9" + "tail";
  // The text has 517 bytes. The cut at 512 would fall on the second byte of the character, a
  // continuation byte, so it steps back once to 511 and the whole character goes.
  const std::string cut = RedactProcessCause(text);
  EXPECT_EQ(cut, std::string(511, 'a') + "...(truncated)");
}

}  // namespace
}  // namespace quillnest::appmanager::state

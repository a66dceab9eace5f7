// Content packages: digests, archives and the risk assessment.
#include "pkg/actor/cloudaccount/content.h"

#include <gtest/gtest.h>

#include "pkg/actor/cloudaccount/cloud_http.h"
#include "pkg/archive/zip.h"

namespace quillnest::cloudaccount {
namespace {

std::string PackageZip(const std::vector<std::pair<std::string, std::string>>& files) {
  archive::ZipWriter w;
  for (const auto& [name, bytes] : files) EXPECT_TRUE(w.Add(name, bytes));
  return *w.Finish();
}

TEST(Content, DigestIgnoresCaseAndRefusesEmpty) {
  const std::string digest = Sha256Hex("abc");
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(VerifySHA256("abc", digest));
  EXPECT_TRUE(VerifySHA256("abc", upper));
  EXPECT_FALSE(VerifySHA256("abc", ""));
  EXPECT_FALSE(VerifySHA256("abd", digest));
}

TEST(Content, ManifestMustSitAtTheRoot) {
  auto nested = ExtractZip(PackageZip({{"pkg/manifest.json", R"({"content_type":"zarvo_app"})"}}));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Text(), "cloudaccount: zip missing manifest.json");
  auto ok = ExtractZip(PackageZip({{"manifest.json", R"({"content_type":"zarvo_app","entry_point":"x","extra":1})"},
                            {"modules\\main.zs", "fn main() {}"}}));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Manifest.ContentType, "zarvo_app");
  EXPECT_TRUE(ok->Files.contains("modules/main.zs"));
}

TEST(Content, RiskNamesTheSignatureStateAndTheType) {
  const struct {
    std::string item_signature, manifest_signature, type;
    bool present;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", "", "native_plugin", false,
       {std::string(kWarnNoSignature), "Native plugin executes compiled code in-process."}},
      {"", "sig", "workflow_template", true,
       {std::string(kWarnUnverifiedSignature), "Workflow Template adds a new agent kind to the workspace."}},
      {"sig", "", "zarvo_app", true,
       {std::string(kWarnUnverifiedSignature), "Zarvo App registers new callables accessible to agents."}},
      {"", "", "mystery", false, {std::string(kWarnNoSignature)}},
  };
  for (const auto& c : cases) {
    domain::ContentDetailResp detail;
    detail.Item.Signature = c.item_signature;
    PackageManifest m;
    m.ContentType = c.type;
    m.Signature = c.manifest_signature;
    m.EntryPoint = "bin/p.so";
    const domain::ContentRiskAssessment r = AssessRisk(detail, m);
    EXPECT_EQ(r.SignaturePresent, c.present) << c.type;
    EXPECT_TRUE(r.Sha256Verified);
    EXPECT_EQ(r.EntryPoint, "bin/p.so");
    EXPECT_EQ(r.Warnings, c.warnings) << c.type;
  }
}

TEST(CloudHTTP, SearchQueryAndSlugEscaping) {
  EXPECT_EQ(ContentSearchQuery(domain::ContentSearchReq{}), "");
  domain::ContentSearchReq req;
  req.ContentType = "zarvo_app";
  req.Query = "a b&c";
  req.Sort = "popular";
  req.Page = 2;
  req.PageSize = 0;
  EXPECT_EQ(ContentSearchQuery(req), "page=2&q=a+b%26c&sort=popular&type=zarvo_app");
  EXPECT_EQ(EscapePathSegment("team/tool?x#y"), "team%2Ftool%3Fx%23y");
}

}  // namespace
}  // namespace quillnest::cloudaccount

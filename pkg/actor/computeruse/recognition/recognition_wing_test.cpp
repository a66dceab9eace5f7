// The text recognition calls through the computer-use actor over a scripted
// backend: reading a captured area in screen coordinates, and the setup of
// the embedded engine's models (a failed download, the mirror it downloads
// from, verified files kept across a restart).
#include "pkg/actor/computeruse/testing/computeruse_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pkg/actor/computeruse/computeruse.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"
#include "pkg/actor/computeruse/internal/capture/ocr/ocr.h"
#include "pkg/config/config.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillnest::computeruse {
namespace {

namespace zb = zarvo::base;
namespace zs = zarvo::schema;
namespace wa = wendrel::actor;
namespace wt = wendrel::app::testing;
namespace cap = internal::capture;
using testing::As;
using testing::ComputerUseTest;
using zb::Result;

TEST_F(ComputerUseTest, OcrReadsTheCapturedAreaInScreenCoordinates) {
  Boot();
  auto [whole, e1] = Call<domain::ComputerUseOcrResp>(kCallOcr, domain::ComputerUseOcrReq{.Language = "eng"});
  ASSERT_EQ(e1, "");
  EXPECT_EQ(whole.Text, "hello eng");
  EXPECT_EQ(whole.Engine, "tesseract");
  EXPECT_EQ(whole.CaptureBounds.Width, 1920);
  EXPECT_EQ(whole.CaptureBounds.Height, 1080);
  EXPECT_EQ(LastCapture().EncodeFormat, "raw");
  auto [part, e2] = Call<domain::ComputerUseOcrResp>(
      kCallOcr, domain::ComputerUseOcrReq{.Target = domain::ComputerUseWindowTarget{
                                              .Region = domain::ComputerUseRegion{100, 200, 300, 100}}});
  ASSERT_EQ(e2, "");
  ASSERT_EQ(part.Lines.size(), 1u);
  EXPECT_EQ(part.Lines[0].Bounds.X, 110);
  EXPECT_EQ(part.Lines[0].Bounds.Y, 205);
  EXPECT_EQ(part.Lines[0].Bounds.Width, 50);
  EXPECT_EQ(part.CaptureBounds.X, 100);
  EXPECT_EQ((Call<domain::ComputerUseOcrResp>(
                 kCallOcr, domain::ComputerUseOcrReq{.Target = domain::ComputerUseWindowTarget{.Mode = "delta"}})
                 .second),
            "unknown mode: delta");
}

// Model files of our own with their digests pinned, so a folder holding
// them counts as set up without any download.
class SetupOcrTest : public ComputerUseTest {
 protected:
  SetupOcrTest() : saved_(cap::ocr::GetModelSource()) {}
  ~SetupOcrTest() override {
    cap::ocr::SetModelSource(saved_);
    cap::ocr::SetModelDir("");
    cap::ocr::ResetPaddle();
  }
  std::string Fill(const std::string& folder) {
    std::filesystem::create_directories(folder);
    cap::ocr::ModelSource source;
    for (const cap::ocr::ModelFile& f : cap::ocr::ModelFiles()) {
      const std::string path = folder + "/" + f.Local;
      std::ofstream(path) << "model " << f.Local;
      source.Digests[f.Local] = Sha256Hex("model " + f.Local);
    }
    cap::ocr::SetModelSource(source);
    return folder;
  }
  static std::string Sha256Hex(const std::string& text) {
    std::string out;
    if (FILE* p = ::popen(("printf %s '" + text + "' | sha256sum").c_str(), "r")) {
      char buf[128];
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out.substr(0, 64);
  }
  // The stored settings document's text.
  std::string Stored() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    return {};
  }
  cap::ocr::ModelSource saved_;
};

TEST_F(SetupOcrTest, AFailedDownloadIsReportedAndRecorded) {
  Boot();
  const std::string folder = dir_ / "empty-models";
  auto [resp, err] =
      Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = folder});
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Status, "failed");
  EXPECT_EQ(resp.Dir, folder);
  EXPECT_NE(resp.Error, "");
  EXPECT_NE(cap::ocr::ModelDir(), folder);
  booted_.reset();
  const std::string doc = Stored();
  EXPECT_NE(doc.find(R"("lastSetupStatus":"failed")"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("modelDir"), std::string::npos) << doc;
}

// The settings' model mirror is where setup downloads from, unless the
// environment names another.
TEST_F(SetupOcrTest, SetupDownloadsFromTheSettingsMirrorUnlessTheEnvironmentNamesOne) {
  const config::Config saved_config = config::Get();
  const char* env = std::getenv(cap::ocr::kModelURLEnv);
  const std::string saved_env = env != nullptr ? env : "";
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    std::string want_base;
  };
  const std::string setting = "http://127.0.0.1:9/settings-mirror/";
  const Case cases[] = {
      {"the setting alone", nullptr, setting},
      {"the environment over the setting", "http://127.0.0.1:9/env-mirror/", "http://127.0.0.1:9/env-mirror/"},
  };
  for (const Case& c : cases) {
    cap::ocr::ModelSource source = saved_;
    source.BaseURL = c.env != nullptr ? c.env : "";
    cap::ocr::SetModelSource(source);
    if (c.env != nullptr) {
      setenv(cap::ocr::kModelURLEnv, c.env, 1);
    } else {
      unsetenv(cap::ocr::kModelURLEnv);
    }
    config::Update([&](config::Config& cfg) { cfg.OcrModelURL = setting; });
    Boot();
    EXPECT_EQ(cap::ocr::GetModelSource().BaseURL, c.want_base) << c.name;
    const std::string folder = dir_ / "mirror-models";
    auto [resp, err] =
        Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = folder});
    ASSERT_EQ(err, "") << c.name;
    EXPECT_EQ(resp.Status, "failed") << c.name;
    EXPECT_NE(resp.Error.find("GET " + c.want_base + "paddle_weights/det.onnx"), std::string::npos)
        << c.name << ": " << resp.Error;
    booted_.reset();
  }
  config::Update([&](config::Config& cfg) { cfg = saved_config; });
  if (env != nullptr) {
    setenv(cap::ocr::kModelURLEnv, saved_env.c_str(), 1);
  } else {
    unsetenv(cap::ocr::kModelURLEnv);
  }
}

TEST_F(SetupOcrTest, VerifiedFilesAreSkippedAndUsedAfterARestart) {
  Boot();
  const std::string folder = Fill(dir_ / "models");
  auto [resp, err] =
      Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = folder});
  ASSERT_EQ(err, "");
  EXPECT_EQ(resp.Status, "skipped");
  EXPECT_EQ(resp.Files.size(), 3u);
  EXPECT_EQ(cap::ocr::ModelDir(), folder);
  // A file changed behind its back no longer counts as set up.
  std::ofstream(folder + "/det.onnx") << "tampered";
  auto [again, err2] =
      Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = folder});
  ASSERT_EQ(err2, "");
  EXPECT_EQ(again.Status, "failed");
  Fill(folder);
  ASSERT_EQ((Call<domain::ComputerUseSetupOcrResp>(kCallSetupOcr, domain::ComputerUseSetupOcrReq{.Dir = folder})
                 .first.Status),
            "skipped");
  booted_.reset();
  cap::ocr::SetModelDir("");
  Boot();
  EXPECT_EQ(cap::ocr::ModelDir(), folder);
}

}  // namespace
}  // namespace quillnest::computeruse

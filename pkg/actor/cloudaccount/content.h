// The cloud content store's packages: the digest check, the ZIP archive
// with its manifest.json, the risk assessment shown before an install, and
// the hand-over by content type to the service that installs it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/domain/gen/cloudaccount.h"
#include "wendrel/actor/context.h"
#include "zarvo/base/error.h"

namespace quillnest::cloudaccount {

inline constexpr std::string_view kTypeNativePlugin = "native_plugin";
inline constexpr std::string_view kTypeWorkflowTemplate = "workflow_template";
inline constexpr std::string_view kTypeZarvoApp = "zarvo_app";

inline constexpr std::string_view kWarnNoSignature =
    "Package has no cryptographic signature (sha256-only verification).";
inline constexpr std::string_view kWarnUnverifiedSignature = "Package signature is not verified.";

// The archive's root manifest.json; unknown keys are ignored.
struct PackageManifest {
  std::string ContentType;
  std::string Name;
  std::string Slug;
  std::string Version;
  std::string Description;
  std::string Author;
  std::string Signature;
  std::string EntryPoint;
  std::map<std::string, std::string> Metadata;
};

struct ExtractedPackage {
  PackageManifest Manifest;
  std::map<std::string, std::string> Files;  // path ("/"-separated) -> bytes
};

// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// False for an empty `expected`; else the digest compared ignoring case.
bool VerifySHA256(std::string_view data, std::string_view expected);
// Every file of the archive and its parsed root manifest.json.
zarvo::base::Result<ExtractedPackage> ExtractZip(std::string_view bytes);
// What the user is shown before confirming. A signature is never
// verified here, so one that is present is said to be unverified rather
// than passed over in silence.
domain::ContentRiskAssessment AssessRisk(const domain::ContentDetailResp& detail, const PackageManifest& manifest);

// The answer allowing an installed app's signer to change, as the install
// request carries it: the signer the app was installed from and the one of
// the package replacing it (empty: unsigned). `from` empty: none given.
struct SignerChange {
  std::string from;
  std::string to;
};

// Hands a checked package to its installer and waits for its answer.
// `change` goes to the app manager with an app package; it counts there
// only when the installing caller is an administrator.
class ContentDispatcher {
 public:
  virtual ~ContentDispatcher() = default;
  virtual zarvo::base::Status Dispatch(const wendrel::actor::PureContextPtr& ctx, std::string_view content_type,
                                       const ExtractedPackage& package, const SignerChange& change) = 0;
};

// Installs through the runtime: the plug-in host, the workspace or the app
// manager, each found by its service name and called through the planner.
// An app package's PACKAGE.sig and PACKAGE.pub, when it has them, go with
// it, signed over the canonical hash of the app it registers, so that the
// app manager knows its signer. A native plug-in's binary is kept in its
// app folder under `apps_root` ("<id>/.vadaduvaz/build/<id>-<sha256><ext>"),
// where the host loads it from at every start; the plug-in's earlier
// binaries there go once the host has loaded the new one.
std::shared_ptr<ContentDispatcher> NewRuntimeDispatcher(std::string apps_root);

}  // namespace quillnest::cloudaccount

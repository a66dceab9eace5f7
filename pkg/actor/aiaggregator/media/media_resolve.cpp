// The pool's answer to image and video generation tools: the unit to call
// and everything needed to call it, fetched key included.
#include "pkg/actor/aiaggregator/media/media_resolve.h"

#include <fmt/format.h>

#include "pkg/actor/aiaggregator/core/core.h"
#include "pkg/actor/aiaggregator/core/pool_config.h"
#include "pkg/actor/aiaggregator/media/media_wing.h"
#include "wendrel/actor/handler.h"
#include "zarvo/base/text.h"

namespace quillnest::aiaggregator {

namespace wa = wendrel::actor;
namespace zb = zarvo::base;

const MediaKind kImageMedia{"image", "gemini-2.5-flash-image", "aiaggregator.image.resolve: "};
const MediaKind kVideoMedia{"video", "veo-3.1", "aiaggregator.video.resolve: "};

namespace {

bool Usable(const CallableUnit& u, std::int64_t now_unix) {
  return !u.Disabled && (u.DisableUntil <= 0 || u.DisableUntil <= now_unix);
}

bool Matches(const CallableUnit& u, std::string_view provider, std::string_view model) {
  return (provider.empty() || u.ProviderName == provider) && (model.empty() || u.Model == model);
}

}  // namespace

const CallableUnit* FindMediaUnit(const std::vector<CallableUnit>& units, std::string_view modality,
                                  std::string_view provider, std::string_view model, std::int64_t now_unix) {
  for (const CallableUnit& u : units) {
    if (u.Modality == modality && Usable(u, now_unix) && Matches(u, provider, model)) return &u;
  }
  return nullptr;
}

std::string MediaResolveDiag(const std::vector<CallableUnit>& units, std::string_view provider, std::string_view model,
                             std::string_view modality, std::string_view example_model, std::int64_t now_unix) {
  if (provider.empty() && model.empty()) {
    return fmt::format("no {}-generation units available — add a provider with a {} model (e.g. {})", modality,
                       modality, example_model);
  }
  for (const CallableUnit& u : units) {
    if (!Matches(u, provider, model)) continue;
    if (u.Modality != modality) {
      return fmt::format("model {} on provider {} is a {} model, not {}-generation", zb::Quote(model),
                         zb::Quote(provider), zb::Quote(u.Modality), modality);
    }
    if (!Usable(u, now_unix)) {
      return fmt::format(
          "{}-generation unit {}/{} is disabled or cooling down — re-enable it or wait out the disable window",
          modality, u.ProviderName, u.Model);
    }
    return fmt::format("no {}-generation units available", modality);
  }
  return fmt::format("no unit matches provider {} model {} — check provider settings", zb::Quote(provider),
                     zb::Quote(model));
}

Result<domain::AIAggregatorImageResolveResp> MediaWing::ResolveMediaUnit(const MediaKind& kind,
                                                                         std::string_view provider,
                                                                         std::string_view model) {
  core_.EnsureConfigLoaded();
  CallableUnit chosen;
  bool found = false;
  std::string diag;
  {
    const std::vector<CallableUnit> units = core_.Config().Units();
    const std::int64_t now = core_.Now().UnixSeconds();
    if (const CallableUnit* u = FindMediaUnit(units, kind.modality, provider, model, now)) {
      chosen = *u;
      found = true;
    } else {
      diag = MediaResolveDiag(units, provider, model, kind.modality, kind.example_model, now);
    }
  }
  if (!found) return zb::Fail(zb::Error(fmt::format("{}{}", kind.error_prefix, diag)));
  Result<std::string> token = core_.ResolveUnitToken(chosen);
  if (!token) return zb::Fail(Error::Wrap(fmt::format("{}{}", kind.error_prefix, token.error().Text()), token.error()));
  domain::AIAggregatorImageResolveResp out;
  out.Model = chosen.Model;
  out.Endpoint = chosen.Endpoint;
  out.ProviderName = chosen.ProviderName;
  out.Protocol = chosen.Protocol;
  out.AuthToken = std::move(*token);
  out.UserAgent = chosen.UserAgent;
  out.Proxy = chosen.Proxy;
  return out;
}

wa::Handler MediaWing::HandlerFor(std::string_view call_id) {
  using P = const wa::PureContextPtr&;
  if (call_id == kCallImageResolve) {
    return [this, keep = core_.shared_from_this()](P, domain::AIAggregatorImageResolveReq r) {
      return ResolveMediaUnit(kImageMedia, r.Provider, r.Model);
    };
  }
  if (call_id == kCallVideoResolve) {
    return [this, keep = core_.shared_from_this()](
               P, domain::AIAggregatorVideoResolveReq r) -> Result<domain::AIAggregatorVideoResolveResp> {
      Result<domain::AIAggregatorImageResolveResp> u = ResolveMediaUnit(kVideoMedia, r.Provider, r.Model);
      if (!u) return zb::Fail(u.error());
      return domain::AIAggregatorVideoResolveResp{u->Model,     u->Endpoint,  u->ProviderName, u->Protocol,
                                                  u->AuthToken, u->UserAgent, u->Proxy};
    };
  }
  return {};
}

}  // namespace quillnest::aiaggregator

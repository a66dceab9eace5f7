// The listing calls: windows, displays, processes, one window's details and
// the pointer's position, converted from the backend's records in its order.
#include "pkg/actor/computeruse/listings/listings_wing.h"

#include <string>
#include <utility>

#include "pkg/actor/computeruse/api.h"
#include "pkg/actor/computeruse/core/computeruse_core.h"
#include "pkg/actor/computeruse/core/guarded_calls.h"
#include "pkg/actor/computeruse/internal/capture/capture.h"

namespace quillnest::computeruse {

namespace zb = zarvo::base;
namespace cap = internal::capture;
namespace wa = wendrel::actor;
using zb::Result;

namespace {

std::int32_t I32(std::int64_t v) { return static_cast<std::int32_t>(v); }

domain::ComputerUseRegion Region(const cap::Rectangle& r) {
  return {.X = I32(r.Min.X), .Y = I32(r.Min.Y), .Width = I32(r.Dx()), .Height = I32(r.Dy())};
}

}  // namespace

wa::Handler ListingsWing::HandlerFor(std::string_view call_id) {
  using namespace domain;
  if (call_id == kCallListWindows) {
    return PureCall<ComputerUseListWindowsReq, ComputerUseWindowsResp>(
        kCallListWindows, [this](const ComputerUseListWindowsReq& r) { return HandleListWindows(r); });
  }
  if (call_id == kCallListDisplays) {
    return PureCall<ComputerUseListDisplaysReq, ComputerUseDisplaysResp>(
        kCallListDisplays, [this](const ComputerUseListDisplaysReq&) { return HandleListDisplays(); });
  }
  if (call_id == kCallListProcesses) {
    return PureCall<ComputerUseListProcessesReq, ComputerUseProcessesResp>(
        kCallListProcesses, [this](const ComputerUseListProcessesReq& r) { return HandleListProcesses(r); });
  }
  if (call_id == kCallGetWindowInfo) {
    return PureCall<ComputerUseGetWindowInfoReq, ComputerUseWindowInfoDetailed>(
        kCallGetWindowInfo, [this](const ComputerUseGetWindowInfoReq& r) { return HandleGetWindowInfo(r); });
  }
  if (call_id == kCallCursorPosition) {
    return PureCall<ComputerUseCursorPositionReq, ComputerUseCursorPosResp>(
        kCallCursorPosition, [this](const ComputerUseCursorPositionReq&) { return HandleCursorPosition(); });
  }
  if (call_id == kCallListElements) {
    return PureCall<ComputerUseListElementsReq, ComputerUseListElementsResp>(
        kCallListElements, [this](const ComputerUseListElementsReq& r) { return HandleListElements(r); });
  }
  return {};
}

Result<domain::ComputerUseWindowsResp> ListingsWing::HandleListWindows(const domain::ComputerUseListWindowsReq& req) {
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) return zb::Fail(backend.error());
  cap::WindowFilter filter;
  filter.PID = req.Pid;
  filter.ProcessName = req.ProcessName;
  filter.TitlePattern = req.TitlePattern;
  filter.ForegroundOnly = req.ForegroundOnly;
  // (0, 0) is what an empty point decodes to, so it filters nothing.
  if (req.AtPoint && (req.AtPoint->X != 0 || req.AtPoint->Y != 0)) {
    filter.AtPoint = cap::Point{req.AtPoint->X, req.AtPoint->Y};
  }
  filter.IncludeInvisible = req.IncludeInvisible;
  Result<std::vector<cap::WindowInfo>> windows = (*backend)->FilteredWindows(filter);
  if (!windows) return zb::Fail(windows.error());
  domain::ComputerUseWindowsResp resp;
  for (const cap::WindowInfo& w : *windows) {
    resp.Items.push_back({.ID = I32(w.ID),
                          .Title = w.Title,
                          .Bounds = Region(w.Bounds),
                          .ProcessName = w.ProcessName,
                          .Pid = I32(w.PID),
                          .IsVisible = w.IsVisible});
  }
  resp.Count = I32(static_cast<std::int64_t>(resp.Items.size()));
  return resp;
}

Result<domain::ComputerUseDisplaysResp> ListingsWing::HandleListDisplays() {
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) return zb::Fail(backend.error());
  Result<std::vector<cap::DisplayInfo>> displays = (*backend)->Displays();
  if (!displays) return zb::Fail(displays.error());
  domain::ComputerUseDisplaysResp resp;
  for (const cap::DisplayInfo& d : *displays) {
    resp.Items.push_back({.ID = I32(d.ID), .Name = d.Name, .Bounds = Region(d.Bounds), .IsPrimary = d.IsPrimary});
  }
  resp.Count = I32(static_cast<std::int64_t>(resp.Items.size()));
  return resp;
}

Result<domain::ComputerUseProcessesResp> ListingsWing::HandleListProcesses(
    const domain::ComputerUseListProcessesReq& req) {
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) return zb::Fail(backend.error());
  Result<std::vector<cap::ProcessInfo>> processes = (*backend)->Processes(req.NameContains, req.Pid);
  if (!processes) return zb::Fail(processes.error());
  domain::ComputerUseProcessesResp resp;
  for (const cap::ProcessInfo& p : *processes) {
    resp.Items.push_back({.Pid = I32(p.PID), .ParentPid = I32(p.ParentPID), .Name = p.Name, .ExePath = p.ExePath});
  }
  resp.Count = I32(static_cast<std::int64_t>(resp.Items.size()));
  return resp;
}

Result<domain::ComputerUseWindowInfoDetailed> ListingsWing::HandleGetWindowInfo(
    const domain::ComputerUseGetWindowInfoReq& req) {
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) return zb::Fail(backend.error());
  if (req.WindowID == 0) return zb::Fail("windowID is required");
  Result<cap::DetailedWindowInfo> w = (*backend)->WindowInfo(req.WindowID);
  if (!w) return zb::Fail(w.error());
  return domain::ComputerUseWindowInfoDetailed{.ID = I32(w->ID),
                                               .Title = w->Title,
                                               .Bounds = Region(w->Bounds),
                                               .ProcessName = w->ProcessName,
                                               .Pid = I32(w->PID),
                                               .IsVisible = w->IsVisible,
                                               .State = w->State,
                                               .ClassName = w->ClassName,
                                               .IsForeground = w->IsForeground,
                                               .IsTopmost = w->IsTopmost};
}

Result<domain::ComputerUseCursorPosResp> ListingsWing::HandleCursorPosition() {
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) return zb::Fail(backend.error());
  Result<cap::Point> p = (*backend)->CursorPosition();
  if (!p) return zb::Fail(p.error());
  return domain::ComputerUseCursorPosResp{.X = I32(p->X), .Y = I32(p->Y)};
}

Result<domain::ComputerUseListElementsResp> ListingsWing::HandleListElements(
    const domain::ComputerUseListElementsReq& req) {
  Result<std::shared_ptr<cap::Capturer>> backend = core_.Capturer();
  if (!backend) return zb::Fail(backend.error());
  const cap::ElementFilter filter{.WindowID = req.WindowID,
                                  .NameContains = req.NameContains,
                                  .ControlType = req.ControlType,
                                  .MaxDepth = req.MaxDepth,
                                  .MaxResults = req.MaxResults};
  Result<std::vector<cap::ElementNode>> nodes = (*backend)->ListElements(filter);
  if (!nodes) return zb::Fail(nodes.error());
  domain::ComputerUseListElementsResp resp;
  for (const cap::ElementNode& n : *nodes) {
    resp.Items.push_back({.ID = n.ID,
                          .AutomationID = n.AutomationID,
                          .Name = n.Name,
                          .ClassName = n.ClassName,
                          .ControlType = n.ControlType,
                          .Bounds = Region(n.Bounds),
                          .IsEnabled = n.IsEnabled,
                          .IsKeyboardFocusable = n.IsKeyboardFocusable,
                          .HasKeyboardFocus = n.HasKeyboardFocus,
                          .Value = n.Value});
  }
  resp.Count = I32(static_cast<std::int64_t>(resp.Items.size()));
  return resp;
}

}  // namespace quillnest::computeruse

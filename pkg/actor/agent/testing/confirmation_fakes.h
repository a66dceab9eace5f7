// Confirmations that do nothing, for the tests of the turn and its
// confirmation flow: a test derives from one and overrides the calls it
// cares about. A submission gives an empty request id, a request is shown,
// an answer resolves to nothing.
#pragma once

#include <string>
#include <string_view>

#include "pkg/actor/agent/interact/confirmations.h"

namespace quillnest::agent::testing {

class NoPlanConfirmation : public interact::PlanConfirmation {
 public:
  zarvo::base::Result<std::string> SubmitPlan(const interact::Ctx&, std::string_view) override { return std::string(); }
  zarvo::base::Status ShowPlanApproval(const interact::Ctx&, std::string_view, std::string_view) override { return {}; }
  interact::PlanResolution AnswerPlanApproval(const interact::Ctx&, std::string_view) override { return {}; }
  void DropPlanApproval(const interact::Ctx&, std::string_view) override {}
};

class NoGoalConfirmation : public interact::GoalConfirmation {
 public:
  zarvo::base::Result<std::string> SubmitGoal(const interact::Ctx&, std::string_view) override { return std::string(); }
  zarvo::base::Status ShowGoalSubmit(const interact::Ctx&, std::string_view, std::string_view) override { return {}; }
  interact::SubmitResolution AnswerGoalSubmit(const interact::Ctx&, std::string_view) override { return {}; }
  void DropGoalSubmit(const interact::Ctx&, std::string_view) override {}
};

class NoGoalCardConfirmation : public interact::GoalCardConfirmation {
 public:
  zarvo::base::Result<std::string> SubmitGoalCard(const interact::Ctx&, std::string_view) override {
    return std::string();
  }
  zarvo::base::Status ShowGoalCardSubmit(const interact::Ctx&, std::string_view, std::string_view) override {
    return {};
  }
  interact::GoalCardResolution AnswerGoalCardSubmit(const interact::Ctx&, std::string_view) override { return {}; }
  void DropGoalCardSubmit(const interact::Ctx&, std::string_view) override {}
};

class NoWorkflowConfirmation : public interact::WorkflowConfirmation {
 public:
  zarvo::base::Result<std::string> SubmitWorkflowStart(const interact::Ctx&, std::string_view) override {
    return std::string();
  }
  zarvo::base::Result<std::string> SubmitWorkflowPlan(const interact::Ctx&, std::string_view) override {
    return std::string();
  }
  zarvo::base::Status ShowWorkflowStart(const interact::Ctx&, std::string_view, std::string_view) override {
    return {};
  }
  interact::SubmitResolution AnswerWorkflowStart(const interact::Ctx&, std::string_view) override { return {}; }
  void DropWorkflowStart(const interact::Ctx&, std::string_view) override {}
};

}  // namespace quillnest::agent::testing

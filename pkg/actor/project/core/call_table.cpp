// The rows of the project's call table.
#include "pkg/actor/project/core/call_table.h"

#include <array>

namespace quillnest::project {

namespace {

namespace wa = wendrel::actor;

constexpr std::array<CallRow, 112> kRows{{
    {"project.watch_file", wa::kVisibilityPublic, "none", "watch_file"},                                      // 1
    {"project.list", wa::kVisibilityPublic, "none", "file_list"},                                             // 2
    {"project.read", wa::kVisibilityPublic, "none", "file_read"},                                             // 3
    {"project.read_base64", wa::kVisibilityPublic, "none", "file_read_base64"},                               // 4
    {"project.read_chunk", wa::kVisibilityPublic, "none", "file_read_chunk"},                                 // 5
    {"project.write", wa::kVisibilityPublic, "reversible", "file_write"},                                     // 6
    {"project.edit", wa::kVisibilityPublic, "reversible", "file_edit"},                                       // 7
    {"project.glob", wa::kVisibilityPublic, "none", "file_glob"},                                             // 8
    {"project.grep", wa::kVisibilityPublic, "none", "file_grep"},                                             // 9
    {"project.rm", wa::kVisibilityPublic, "irreversible", "file_rm"},                                         // 10
    {"project.archive_export", wa::kVisibilityPublic, "none", "archive_export"},                              // 11
    {"project.archive_import", wa::kVisibilityPublic, "mutating", "archive_import"},                          // 12
    {"project.shell_exec", wa::kVisibilityPublic, "irreversible", "shell_exec"},                              // 13
    {"project.git_status", wa::kVisibilityPublic, "none", "git_status"},                                      // 14
    {"project.git_log", wa::kVisibilityPublic, "none", "git_log"},                                            // 15
    {"project.git_diff", wa::kVisibilityPublic, "none", "git_diff"},                                          // 16
    {"project.git_add", wa::kVisibilityPublic, "reversible", "git_add"},                                      // 17
    {"project.git_commit", wa::kVisibilityPublic, "reversible", "git_commit"},                                // 18
    {"project.git_push", wa::kVisibilityPublic, "irreversible", "git_push"},                                  // 19
    {"project.git_pull", wa::kVisibilityPublic, "reversible", "git_pull"},                                    // 20
    {"project.git_branch", wa::kVisibilityPublic, "reversible", "git_branch"},                                // 21
    {"project.git_checkout", wa::kVisibilityPublic, "irreversible", "git_checkout"},                          // 22
    {"project.git_reset", wa::kVisibilityPublic, "irreversible", "git_reset"},                                // 23
    {"project.git_stash_save", wa::kVisibilityPublic, "mutating", "git_stash_save"},                          // 24
    {"project.git_stash_pop", wa::kVisibilityPublic, "mutating", "git_stash_pop"},                            // 25
    {"project.git_stash_list", wa::kVisibilityPublic, "none", "git_stash_list"},                              // 26
    {"project.git_stash_drop", wa::kVisibilityPublic, "irreversible", "git_stash_drop"},                      // 27
    {"project.git_remote_list", wa::kVisibilityPublic, "none", "git_remote_list"},                            // 28
    {"project.git_remote_add", wa::kVisibilityPublic, "mutating", "git_remote_add"},                          // 29
    {"project.git_remote_remove", wa::kVisibilityPublic, "irreversible", "git_remote_remove"},                // 30
    {"project.git_blame", wa::kVisibilityPublic, "none", "git_blame"},                                        // 31
    {"project.git_config_get", wa::kVisibilityPublic, "none", "git_config_get"},                              // 32
    {"project.git_config_set", wa::kVisibilityPublic, "mutating", "git_config_set"},                          // 33
    {"project.info", wa::kVisibilityPublic, "none", "info"},                                                  // 34
    {"project.sync_roots", wa::kVisibilityPublic, "mutating", "sync_roots"},                                  // 35
    {"project.graph_get", wa::kVisibilityPublic, "none", "graph.get"},                                        // 36
    {"project.graph_concept_get", wa::kVisibilityPublic, "none", "graph.concept_get"},                        // 37
    {"project.graph_save", wa::kVisibilityPublic, "mutating", "graph.save"},                                  // 38
    {"project.wiki_get_open_cards", wa::kVisibilityPublic, "none", "wiki.get_open_cards"},                    // 39
    {"project.wiki_save_open_cards", wa::kVisibilityPublic, "reversible", "wiki.save_open_cards"},            // 40
    {"project.wiki_open_card", wa::kVisibilityPublic, "reversible", "wiki.open_card"},                        // 41
    {"project.wiki_close_card", wa::kVisibilityPublic, "reversible", "wiki.close_card"},                      // 42
    {"project.wiki_get_starred", wa::kVisibilityPublic, "none", "wiki.get_starred"},                          // 43
    {"project.wiki_set_starred", wa::kVisibilityPublic, "reversible", "wiki.set_starred"},                    // 44
    {"project.wiki_list_cards", wa::kVisibilityPublic, "none", "wiki.list_cards"},                            // 45
    {"project.wiki_search_card_content", wa::kVisibilityPublic, "none", "wiki.search_card_content"},          // 46
    {"project.component_list", wa::kVisibilityPublic, "none", "component.list"},                              // 47
    {"project.component_get", wa::kVisibilityPublic, "none", "component.get"},                                // 48
    {"project.card_mount", wa::kVisibilityAdmin, "", "card.mount"},                                           // 49
    {"project.card_unmount", wa::kVisibilityAdmin, "", "card.unmount"},                                       // 50
    {"project.card_list", wa::kVisibilityPublic, "none", "card.list"},                                        // 51
    {"project.wiki_get_card_hierarchy", wa::kVisibilityPublic, "none", "wiki.get_card_hierarchy"},            // 52
    {"project.wiki_get_card", wa::kVisibilityPublic, "none", "wiki.get_card"},                                // 53
    {"project.wiki_get_cards_batch", wa::kVisibilityPublic, "none", "wiki.get_cards_batch"},                  // 54
    {"project.wiki_get_concept_tree", wa::kVisibilityPublic, "none", "wiki.get_concept_tree"},                // 55
    {"project.wiki_create_card", wa::kVisibilityPublic, "mutating", "wiki.create_card"},                      // 56
    {"project.wiki_edit_card", wa::kVisibilityPublic, "mutating", "wiki.edit_card"},                          // 57
    {"project.wiki_delete_card", wa::kVisibilityPublic, "irreversible", "wiki.delete_card"},                  // 58
    {"project.wiki_validate_card", wa::kVisibilityPublic, "none", "wiki.validate_card"},                      // 59
    {"project.wiki_set_status", wa::kVisibilityPublic, "mutating", "wiki.set_status"},                        // 60
    {"project.wiki_claim_task_card", wa::kVisibilityPublic, "mutating", "wiki.claim_task_card"},              // 61
    {"project.task_validate_outputs", wa::kVisibilityPublic, "none", "task.validate_outputs"},                // 62
    {"project.wiki_set_task_outputs", wa::kVisibilityPublic, "mutating", "wiki.set_task_outputs"},            // 63
    {"project.wiki_frontier", wa::kVisibilityPublic, "none", "wiki.frontier"},                                // 64
    {"project.wiki_set_map_owner", wa::kVisibilityPublic, "mutating", "wiki.set_map_owner"},                  // 65
    {"project.wiki_unbind_agent", wa::kVisibilityInternal, "", "wiki.unbind_agent"},                          // 66
    {"project.wiki_create_map", wa::kVisibilityPublic, "mutating", "wiki.create_map"},                        // 67
    {"project.wiki_create_task_card", wa::kVisibilityPublic, "mutating", "wiki.create_task_card"},            // 68
    {"project.wiki_set_task_dependencies", wa::kVisibilityPublic, "mutating", "wiki.set_task_dependencies"},  // 69
    {"project.wiki_template_save", wa::kVisibilityPublic, "mutating", "wiki.template_save"},                  // 70
    {"project.wiki_template_instantiate", wa::kVisibilityPublic, "mutating", "wiki.template_instantiate"},    // 71
    {"project.wiki_automation_bind", wa::kVisibilityPublic, "mutating", "wiki.automation_bind"},              // 72
    {"project.wiki_list_templates", wa::kVisibilityPublic, "none", "wiki.list_templates"},                    // 73
    {"project.wiki_list_template_runs", wa::kVisibilityPublic, "none", "wiki.list_template_runs"},            // 74
    {"project.wiki_set_map_inputs", wa::kVisibilityPublic, "mutating", "wiki.set_map_inputs"},                // 75
    {"project.wiki_promote_node_outputs", wa::kVisibilityPublic, "mutating", "wiki.promote_node_outputs"},    // 76
    {"project.wiki_list_dependencies", wa::kVisibilityPublic, "none", "wiki.list_dependencies"},              // 77
    {"project.spawn_agent", wa::kVisibilityAdmin, "", "spawn_agent"},                                         // 78
    {"project.worktree_create", wa::kVisibilityAdmin, "", "worktree.create"},                                 // 79
    {"project.worktree_list", wa::kVisibilityPublic, "none", "worktree.list"},                                // 80
    {"project.worktree_get", wa::kVisibilityPublic, "none", "worktree.get"},                                  // 81
    {"project.worktree_discard", wa::kVisibilityAdmin, "", "worktree.discard"},                               // 82
    {"project.worktree_release_binding", wa::kVisibilityInternal, "", "worktree.release_binding"},            // 83
    {"project.worktree_bound_check", wa::kVisibilityInternal, "", "worktree.bound_check"},                    // 84
    {"project.worktree_copy", wa::kVisibilityPublic, "mutating", "worktree.copy"},                            // 85
    {"project.worktree_agent_bindings", wa::kVisibilityPublic, "none", "worktree.agent_bindings"},            // 86
    {"project.worktree_enter", wa::kVisibilityPublic, "mutating", "worktree.enter"},                          // 87
    {"project.worktree_exit", wa::kVisibilityPublic, "irreversible", "worktree.exit"},                        // 88
    {"project.no_git_mode_get", wa::kVisibilityPublic, "none", "no_git_mode_get"},                            // 89
    {"project.no_git_mode_set", wa::kVisibilityPublic, "mutating", "no_git_mode_set"},                        // 90
    {"project.default_bundles_get", wa::kVisibilityPublic, "none", "default_bundles_get"},                    // 91
    {"project.default_bundles_set", wa::kVisibilityPublic, "mutating", "default_bundles_set"},                // 92
    {"project.workflow_create_worktree", wa::kVisibilityInternal, "", "workflow_create_worktree"},            // 93
    {"project.worktree_merge_to_parent", wa::kVisibilityInternal, "", "worktree_merge_to_parent"},            // 94
    {"project.worktree_rebase_to_parent", wa::kVisibilityInternal, "", "worktree_rebase_to_parent"},          // 95
    {"project.worktree_verify_merged_to_parent", wa::kVisibilityInternal, "",
     "worktree_verify_merged_to_parent"},                                                                     // 96
    {"project.workflow_worktree_clean_check", wa::kVisibilityInternal, "", "workflow_worktree_clean_check"},  // 97
    {"project.workflow_stop_merge_worktree", wa::kVisibilityInternal, "", "workflow_stop_merge_worktree"},    // 98
    {"project.worktree_discard_by_id", wa::kVisibilityInternal, "", "worktree_discard_by_id"},                // 99
    {"project.review_changeset", wa::kVisibilityPublic, "irreversible", "review.changeset"},                  // 100
    {"project.review_file_content", wa::kVisibilityPublic, "none", "review.file_content"},                    // 101
    {"project.review_changeset_freeze", wa::kVisibilityInternal, "", "review.changeset_freeze"},              // 102
    {"project.review_changeset_finalize", wa::kVisibilityInternal, "", "review.changeset_finalize"},          // 103
    {"project.review_changeset_clear", wa::kVisibilityInternal, "", "review.changeset_clear"},                // 104
    {"project.execute_timer_card", wa::kVisibilityInternal, "", "execute_timer_card"},                        // 105
    {"project.timer_check", wa::kVisibilityInternal, "", "timer.check"},                                      // 106
    {"project.wiki_trigger_timer_card", wa::kVisibilityPublic, "irreversible", "wiki.trigger_timer_card"},    // 107
    {"project.wiki_dispatch_plan", wa::kVisibilityPublic, "irreversible", "wiki.dispatch_plan"},              // 108
    {"project.wiki_list_timers", wa::kVisibilityPublic, "none", "wiki.list_timers"},                          // 109
    {"project.wiki_toggle_timer", wa::kVisibilityPublic, "mutating", "wiki.toggle_timer"},                    // 110
    {"project.wiki_timer_runs", wa::kVisibilityPublic, "none", "wiki.timer_runs"},                            // 111
    {"project.set_protected_files", wa::kVisibilityAdmin, "irreversible", "set_protected_files"},             // 112
}};

}  // namespace

std::span<const CallRow> CallTable() { return kRows; }

const CallRow* FindCall(std::string_view id) {
  for (const CallRow& row : kRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

}  // namespace quillnest::project

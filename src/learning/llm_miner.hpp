#pragma once
// The model-assisted rule miner: asks the workspace's language model to name
// the editing preferences behind the user's recent corrections, and stores
// each one it can validate as a proposed rule (never an active one: the user
// decides). It runs in the background after a summary approval, only while
// both learning and the model-assisted miner are switched on, and at most one
// pass per workspace at a time. With redaction active, no correction text
// reaches the model unredacted.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/correction_event.hpp"
#include "learning/miner.hpp"
#include "platform/base/result.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"
#include "llm/completion.hpp"

namespace pelko::learning {

// One correction as the model sees it.
struct LlmMiningItem {
  std::string old_text;
  std::string new_text;  // empty for a rejection
  std::optional<std::string> section;
  std::string action;  // "edit" or "reject"

  bool operator==(const LlmMiningItem&) const = default;
};

// The corrections a pass reads, and the fewest it asks the model about.
inline constexpr std::int64_t kLlmMiningWindow = 60;
inline constexpr std::size_t kLlmMiningMinItems = 3;

struct RunningWorkspaces;

// Holds a workspace in its set of running passes; released when destroyed.
class LlmMiningGuard {
 public:
  LlmMiningGuard(std::shared_ptr<RunningWorkspaces> running, std::string workspace)
      : running_(std::move(running)), workspace_(std::move(workspace)) {}
  ~LlmMiningGuard();
  LlmMiningGuard(const LlmMiningGuard&) = delete;
  LlmMiningGuard& operator=(const LlmMiningGuard&) = delete;

 private:
  std::shared_ptr<RunningWorkspaces> running_;
  std::string workspace_;
};

// The workspaces whose model-assisted pass runs; the application keeps one
// set, so that a workspace has one pass at a time.
class LlmMiningRuns {
 public:
  LlmMiningRuns();
  // A guard, or none when a pass for the workspace is already running.
  std::unique_ptr<LlmMiningGuard> try_begin(const std::string& workspace_id);

 private:
  std::shared_ptr<RunningWorkspaces> running_;
};

// From the events, newest first: the latest event of each subject when it is
// an edit or a rejection with a drafted text, in event order.
std::vector<LlmMiningItem> collect_llm_mining_items(const std::vector<database::repositories::CorrectionEvent>& events);

struct LlmMiningPrompt {
  std::string system;
  std::string user;
};
// The fixed instructions and the numbered corrections (at most 60).
LlmMiningPrompt build_llm_mining_prompt(const std::vector<LlmMiningItem>& items);

// The rules of the model's reply that are well formed and new (their
// signature neither among `existing` nor earlier in the reply), ordered by
// signature. A reply without a readable JSON object gives none.
std::vector<MinedRule> parse_llm_reply(std::string_view reply, const std::vector<std::string>& existing);

// What a pass needs beyond the database.
struct LlmMiningServices {
  // The provider settings of the workspace's configured provider and model,
  // or the error text.
  std::function<Result<llm::ProviderConfig>(const AuthContext& ctx, const std::string& provider,
                                            const std::string& model)>
      resolve_provider;
  // One chat request: the reply text or the error text.
  std::function<Result<std::string>(const llm::ProviderConfig& config, const std::string& system,
                                    const std::string& user)>
      complete;
  // The passes running; the application's own set.
  std::shared_ptr<LlmMiningRuns> runs = std::make_shared<LlmMiningRuns>();
};

// One pass; the number of rules created or the error text. Skips (0) while
// learning or the model-assisted miner is off, while another pass of the
// workspace runs, with fewer than three usable corrections, or without a
// configured model.
Result<std::size_t> mine_rules_with_llm(sql::Pool& pool, const AuthContext& ctx, const LlmMiningServices& services);

}  // namespace pelko::learning

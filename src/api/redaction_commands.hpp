#pragma once
// The redaction policy commands: read the policy (the default, redaction off,
// when nothing usable is stored) and replace it. Log lines count the custom
// terms and never show them.

#include <nlohmann/json.hpp>

#include "platform/base/result.hpp"
#include "database/repositories/settings_documents.hpp"
#include "platform/sql/sql.hpp"
#include "common/context.hpp"

namespace pelko::api {

// {"enabled","use_default_patterns","custom_terms":[...]}. Failure:
// "Failed to get redaction configuration: <error>".
Result<nlohmann::ordered_json> api_get_redaction_config(sql::Pool& pool, const AuthContext& ctx);

// Stores the policy exactly as given. {"message":"Redaction configuration
// saved","status":"success"}; failure: "Failed to save redaction
// configuration: <error>".
Result<nlohmann::ordered_json> api_set_redaction_config(sql::Pool& pool, const AuthContext& ctx,
                                                        const database::repositories::RedactionConfig& config);

}  // namespace pelko::api

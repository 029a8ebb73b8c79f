#pragma once
// The fixture of the repository tests: an open, keyed, migrated database and
// the request contexts of two workspaces, with helpers to build segments and
// count rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/manager.hpp"
// The shared database fixtures need the manager declared first.
#include "database/database_test_support.hpp"
#include "database/repositories/transcript_segment.hpp"
#include "common/context.hpp"

namespace pelko::database::repositories {

class RepositoryTest : public dbtest::OpenDatabaseFixture {
 protected:
  static AuthContext context_of(const std::string& workspace) {
    AuthContext ctx = resolve_auth_context();
    ctx.tenant_id = workspace;
    return ctx;
  }

  // `n` segments "segment 0" ... with start times 0, 1.5, 3, ...
  static std::vector<TranscriptSegment> segments(int n) {
    std::vector<TranscriptSegment> out;
    for (int i = 0; i < n; ++i) {
      out.push_back({fmt::format("s{}", i), fmt::format("segment {}", i), fmt::format("00:{:02}", i), i * 1.5,
                     i * 1.5 + 1.0, 1.0});
    }
    return out;
  }

  // The ids of the meeting's segments in the order they were saved.
  std::vector<std::string> segment_ids_of(const std::string& meeting) {
    auto ids = pool().query_all("SELECT id FROM transcripts WHERE meeting_id = ? ORDER BY rowid",
                                [](const sql::Row& r) { return r.get<std::string>(0); }, meeting);
    EXPECT_TRUE(ids) << ids.error().text();
    return ids.value_or(std::vector<std::string>{});
  }

  std::int64_t count(const std::string& statement) {
    auto n = pool().query_scalar<std::int64_t>(statement);
    EXPECT_TRUE(n) << statement << ": " << n.error().text();
    return n.value_or(-1);
  }
  std::optional<std::string> text(const std::string& statement) {
    auto v = pool().query_optional(statement, [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); });
    EXPECT_TRUE(v) << statement << ": " << v.error().text();
    return v && *v ? **v : std::nullopt;
  }

  AuthContext a_ = context_of("local");
  AuthContext b_ = context_of("other-workspace");
};

}  // namespace pelko::database::repositories

#pragma once
// The transcripts repository: saving a finished recording as a meeting with
// its segments. (Its search operations live with the search code.)
//
// The schema's triggers index each inserted segment for full-text search in
// the same transaction, so a saved meeting, its segments and their search
// documents become visible together or not at all.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/repositories/transcript_segment.hpp"
#include "platform/sql/sql.hpp"
#include "shell/context.hpp"

namespace pelko::database::repositories {

class TranscriptsRepository {
 public:
  // Creates the meeting (title exactly as given, possibly empty; the folder
  // or NULL) and one transcripts row per segment in list order, in one
  // transaction, and returns the new meeting id. Ids are generated here: the
  // segments' own ids are not stored, so two segments with the same id are
  // both kept. Every row carries one instant for created_at and updated_at.
  // The first failing insert is logged with the meeting id, rolls everything
  // back and is returned (a failing rollback's error in its place); later
  // segments are not attempted. Errors are the toolkit's own.
  static sql::Result<std::string> save_transcript(sql::Pool& pool, const AuthContext& ctx, std::string_view title,
                                                  const std::vector<TranscriptSegment>& segments,
                                                  const std::optional<std::string>& folder_path);
};

}  // namespace pelko::database::repositories

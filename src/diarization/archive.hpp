#pragma once
// Taking the model files out of a downloaded bzip2-compressed tar archive.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "diarization/models.hpp"
#include "platform/base/result.hpp"

namespace pelko::diarization {

struct ExtractedMember {
  ArchiveMember member;
  // Longest content accepted; a longer entry is refused before it fills the disk.
  std::uint64_t max_size = 0;
};

// Reads `archive` in one forward pass and writes each wanted member to its
// file name in `dir`: into a fresh sibling file (created exclusively, mode
// 0600, never through a link), synced and then renamed over the name, so a
// failure never leaves a half-written model under it. Entries are matched by
// their exact path. The whole archive is refused when any entry's path is
// absolute or climbs out with "..", and a wanted member that is a link or not
// a regular file is refused. A member found twice is written twice, the later
// copy winning. Failures, with the system's or the archive reader's message
// beneath:
//   "open archive <path>"  "read archive entry"  "read archive member"  "write <file name>"
//   "archive <path> holds an entry outside its folder: <entry>"
//   "archive <path> member <member> is not a regular file"
//   "archive <path> member <member> is larger than <n> bytes"
//   "archive <path> does not contain the expected member <member>"  (after the others were written)
// Blocks on file I/O.
Status extract_model_archive(const std::filesystem::path& archive, const std::filesystem::path& dir,
                             const std::vector<ExtractedMember>& members);

}  // namespace pelko::diarization

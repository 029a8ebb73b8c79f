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

// Reads `archive` in one forward pass and writes each wanted member into a
// fresh sibling of its file name in `dir` (created exclusively, mode 0600,
// never through a link) and syncs it; only once the whole archive has been
// read and every member found are they renamed over their names. A refused
// archive leaves no file of it behind and changes no model file. Entries are
// matched by their exact path. The whole archive is refused when any entry's
// path is absolute or climbs out with "..", and a wanted member that is a
// link or not a regular file is refused. A member found twice is written
// twice, the later copy winning. Failures, with the system's or the archive
// reader's message beneath:
//   "open archive <path>"  "read archive entry"  "read archive member"  "write <file name>"
//   "archive <path> holds an entry outside its folder: <entry>"
//   "archive <path> member <member> is not a regular file"
//   "archive <path> member <member> is larger than <n> bytes"
//   "archive <path> does not contain the expected member <member>"
// Blocks on file I/O.
Status extract_model_archive(const std::filesystem::path& archive, const std::filesystem::path& dir,
                             const std::vector<ExtractedMember>& members);

}  // namespace pelko::diarization

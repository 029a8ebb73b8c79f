/*
 * Reads and changes a single language member in a folder's JSON file. Both directions share one
 * loader, which keeps a missing file apart from an unreadable or malformed one. A write loads the
 * whole document, changes one key and replaces the file, holding the shared lock throughout, while
 * a read looks up the key and normalises what it finds.
 */
#include "summary/language/metadata.hpp"

#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recording/files/recording_files.hpp"
#include "platform/files/open.hpp"
#include "platform/files/replace.hpp"
#include "common/text.hpp"
#include "summary/language/codes.hpp"

namespace pelko::summary::language {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kFileName = "metadata.json";

// The file's parsed document; nothing when it does not exist.
Result<std::optional<json>> read_document(const fs::path& path) {
  const auto read_failure = [&](int err) {
    return fail(Error::wrap(Error::from_errno(err), fmt::format("Failed to read {}", path.string())));
  };
  auto fd = files::open(path, files::OpenFlags{.non_blocking = true});
  if (!fd) {
    // Only a missing file counts as no document. Treating a permission error the same way would
    // let a write start from an empty object and drop the other members.
    if (fd.error() == ENOENT) return std::nullopt;
    return read_failure(fd.error());
  }
  auto text = files::read_all(fd->get());
  if (!text) return read_failure(text.error());
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value
  // instead.
  json document = json::parse(*text, nullptr, false);
  if (document.is_discarded()) return fail("Failed to parse metadata.json", ErrorKind::InvalidData);
  return document;
}

}  // namespace

Result<std::optional<std::string>> read_language_from_metadata(const fs::path& folder, std::string_view key) {
  auto document = read_document(folder / kFileName);
  if (!document) return std::unexpected(document.error());
  if (!*document || !(*document)->is_object()) return std::nullopt;
  const auto member = (*document)->find(std::string(key));
  if (member == (*document)->end() || !member->is_string()) return std::nullopt;
  const auto& value = member->get_ref<const std::string&>();
  // Tested before the normalisation, so a blank value reads as unset and not as an unsupported
  // language.
  if (common::trim_white_space(value).empty()) return std::nullopt;
  auto code = normalize_summary_language(value);
  if (!code) return std::unexpected(code.error());
  return std::optional<std::string>(std::move(*code));
}

Status write_language_to_metadata(const fs::path& folder, std::string_view key, const std::optional<std::string>& code,
                                  files::FileOperations& ops) {
  // Held from the read to the replacement. If it were taken only for the write, a member that
  // another holder of this lock stored in between would be overwritten with the older document.
  const std::lock_guard lock(recording::metadata_json_mutex());
  const fs::path target = folder / kFileName;

  auto existing = read_document(target);
  if (!existing) return std::unexpected(existing.error());
  json document = json::object();
  if (*existing) {
    if (!(*existing)->is_object())
      return fail("Failed to parse metadata.json: root value must be a JSON object", ErrorKind::InvalidData);
    document = std::move(**existing);
  }

  if (code) {
    auto normal = normalize_summary_language(*code);
    if (!normal) return std::unexpected(normal.error());
    document[std::string(key)] = std::move(*normal);
  } else {
    // Erasing an absent key does nothing, but the file is still replaced; with no file before, one
    // holding {} is created.
    document.erase(std::string(key));
  }

  std::string text;
  try {
    // The strict handler throws on a string that is not valid UTF-8, so the call fails before the
    // file is touched.
    text = document.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return fail("Failed to serialize metadata.json", ErrorKind::InvalidData);
  }
  auto replaced = files::replace_file(target, text, ops);
  if (replaced) return {};
  files::ReplaceFailure& failure = replaced.error();
  if (failure.step == files::ReplaceStep::Rename) {
    return fail(Error::wrap(std::move(failure.error),
                            fmt::format("Failed to replace {} with {}", target.string(), failure.sibling.string())));
  }
  return fail(Error::wrap(std::move(failure.error), fmt::format("Failed to write {}", failure.sibling.string())));
}

}  // namespace pelko::summary::language

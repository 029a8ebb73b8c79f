#pragma once
// Where a file the page hands to the web view as a download is saved: the
// user's Download folder, under the name the page suggested, made safe as a
// file name and never overwriting a file that is there already ("notes.md",
// "notes (1).md", "notes (2).md", ...).

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace pelko::framework {

// The suggested name as one file name: its last path component, without
// control characters, without leading dots and spaces, at most 200 bytes
// (cut on a character boundary, the extension kept); "download" when
// nothing is left.
std::string download_file_name(std::string_view suggested);

// Creates an empty file for the download in `folder` (made when missing)
// under `name`, or the first free "<stem> (<n>)<extension>", and answers its
// path. The file is created exclusively, so two downloads never share a name.
Result<std::filesystem::path> reserve_download_file(const std::filesystem::path& folder, std::string_view name);

// Whether `uri` is data a page of ours made to be saved as a file: a blob:
// address of our origin (an export's link with a download name).
bool is_page_download(std::string_view uri);

// Saves the pages' downloads of this web context into the Download folder.
// Only downloads of data a page of ours made itself (blob: addresses of our
// origin) are accepted; any other download is cancelled.
void save_downloads_in_download_folder(WebKitWebContext* context);

}  // namespace pelko::framework

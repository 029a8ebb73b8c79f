/*
 * Hooks a web context's downloads and steers each one through WebKit's signals. The start accepts
 * or cancels it by address, the destination step reserves an empty file and points WebKit at it,
 * and the end either removes that file or tells the page where it went. The handlers share no
 * variables: the suggested name and the failure mark travel as data attached to the download
 * object. The name is cleaned before the reservation, which uses it as given.
 */
#include "platform/framework/downloads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "platform/base/log.hpp"
#include "platform/framework/page_server.hpp"
#include "platform/paths/paths.hpp"

namespace pelko::framework {
namespace {

namespace fs = std::filesystem;

const log::Logger kLog("app_lib::platform::framework::downloads");

// Leaves room below the 255-byte name limit usual on Linux file systems: the longest suffix, "
// (9999)", adds 7 bytes and makes 207.
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kMaxAttempts = 10'000;

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  // text[end] is the first byte dropped. If it continues a character, the cut falls inside that
  // character and moves back to its start: "aé" (3 bytes) cut to 2 bytes gives "a".
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Returns TRUE on every path, cancelled or not, to tell WebKit that the signal has been handled
// here.
gboolean on_decide_destination(WebKitDownload* download, const char* suggested, gpointer) {
  const auto folder = paths::download_dir();
  if (!folder) {
    kLog.error("A download was cancelled: the Download folder is unknown (no home folder)");
    webkit_download_cancel(download);
    return TRUE;
  }
  // on_finished needs the name as the page gave it, long after this signal's argument is gone. The
  // download owns the copy and frees it through the lambda.
  g_object_set_data_full(G_OBJECT(download), "pelko-suggested", new std::string(suggested ? suggested : ""),
                         [](gpointer text) { delete static_cast<std::string*>(text); });
  auto file = reserve_download_file(*folder, download_file_name(suggested ? suggested : ""));
  if (!file) {
    kLog.error("A download was cancelled: {}", file.error().long_form());
    webkit_download_cancel(download);
    return TRUE;
  }
  // The reserved empty file is ours to replace.
  webkit_download_set_allow_overwrite(download, TRUE);
  // WebKit is given the destination as a file URI, which is why on_failed and on_finished convert
  // it back to a path.
  char* uri = g_filename_to_uri(file->c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  // The name is the user's meeting title: it stays out of the log.
  kLog.info("Saving a download in the Download folder");
  return TRUE;
}

// A cancelled download also ends here, perhaps before it had a destination; then there is no
// reserved file to remove.
void on_failed(WebKitDownload* download, GError* error, gpointer) {
  // "finished" follows a failure too; it then says nothing to the page.
  g_object_set_data(G_OBJECT(download), "pelko-failed", GINT_TO_POINTER(1));
  const char* destination = webkit_download_get_destination(download);
  if (destination != nullptr) {
    // Leave no empty or partial file behind under the reserved name.
    if (char* path = g_filename_from_uri(destination, nullptr, nullptr)) {
      // The error_code overload keeps a failed removal from throwing through the C code that
      // called this handler.
      std::error_code ec;
      fs::remove(path, ec);
      g_free(path);
    }
  }
  kLog.warn("A download failed: {}", error ? error->message : "unknown error");
}

// Tells the page that made the download where it went: the event
// "pelko-download-saved" on its window, with the name it suggested, the
// folder and the file name it was saved under (a name taken already gets
// " (1)"). The texts go as JSON strings, never as script.
void on_finished(WebKitDownload* download, gpointer) {
  if (g_object_get_data(G_OBJECT(download), "pelko-failed") != nullptr) return;
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* destination = webkit_download_get_destination(download);
  if (view == nullptr || destination == nullptr) return;
  char* path = g_filename_from_uri(destination, nullptr, nullptr);
  if (path == nullptr) return;
  const fs::path saved(path);
  g_free(path);
  const auto* suggested = static_cast<const std::string*>(g_object_get_data(G_OBJECT(download), "pelko-suggested"));
  const nlohmann::json detail = {{"suggested", suggested ? *suggested : std::string()},
                                 {"folder", saved.parent_path().string()},
                                 {"file", saved.filename().string()}};
  // The dump escapes everything outside ASCII and replaces invalid UTF-8. A file name on Linux may
  // hold any bytes, and without the replacement such a name would make dump throw.
  const std::string script = "window.dispatchEvent(new CustomEvent('pelko-download-saved', {detail: " +
                             detail.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "}));";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr || !is_page_download(uri)) {
    kLog.warn("Cancelled a download that no page of ours made");
    webkit_download_cancel(download);
    return;
  }
  // Connected only after the address check, so a download refused above reaches none of these
  // three handlers.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

bool is_page_download(std::string_view uri) {
  constexpr std::string_view kBlob = "blob:";
  // A blob address carries its origin after the scheme, so what is left after "blob:" can be
  // judged like any other page address.
  return uri.starts_with(kBlob) && is_app_uri(uri.substr(kBlob.size()));
}

std::string download_file_name(std::string_view suggested) {
  if (const auto slash = suggested.find_last_of('/'); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    name += c;
  }
  // Control characters are already gone, so none can shield a leading dot from this trim.
  // ".bashrc" becomes "bashrc", while ".." leaves nothing and ends as "download".
  const std::size_t start = name.find_first_not_of(". ");
  name = start == std::string::npos ? std::string() : name.substr(start);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty()) return "download";
  if (name.size() > kMaxNameBytes) {
    const std::size_t dot = name.find_last_of('.');
    // The extension counts with its dot and is kept up to 16 bytes; a longer tail is treated as
    // part of the name and may be cut. A 300-byte name ending in ".md" keeps 197 bytes plus the 3
    // of the extension.
    const std::string extension =
        dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    name = cut_utf8(name, kMaxNameBytes - extension.size()) + extension;
  }
  return name;
}

Result<fs::path> reserve_download_file(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(
        Error(fmt::format("cannot create the Download folder {}: {}", folder.string(), ec.message()), ErrorKind::Io));
  }
  const std::string whole(name);
  const std::size_t dot = whole.find_last_of('.');
  // Only the last dot splits the name, so a taken "a.tar.gz" becomes "a.tar (1).gz". A dot in
  // first place starts no extension.
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? whole.substr(0, dot) : whole;
  const std::string extension = has_extension ? whole.substr(dot) : std::string();
  for (int n = 0; n < kMaxAttempts; ++n) {
    const fs::path candidate = folder / (n == 0 ? whole : fmt::format("{} ({}){}", stem, n, extension));
    // O_EXCL makes the test for an existing file and the creation one step, so no other process
    // can take the name in between.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name is worth another number; other errors, such as a missing permission, are
    // reported at once.
    if (errno != EEXIST) {
      return std::unexpected(Error::wrap(Error::from_errno(errno),
                                         fmt::format("cannot create a file in {}", folder.string())));
    }
  }
  return std::unexpected(Error(fmt::format("no free file name in {}", folder.string()), ErrorKind::Io));
}

void save_downloads_in_download_folder(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace pelko::framework

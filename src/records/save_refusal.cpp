/*
 * Decides whether a failed save was refused for want of room and words the reply. room_refusal
 * reads the SQLite codes and errno from the Error, words() turns the outcome into text, and
 * save_failure_text falls back to the error's own message. An Error without SQLite codes is not
 * classified, even if its errno is ENOSPC.
 */
#include "records/save_refusal.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "platform/sql/error.hpp"

namespace pelko::records {
namespace {

std::optional<Room> room_of(int primary, int system_errno) {
  if (primary == sql::codes::full) return Room::Full;
  // An I/O failure SQLite reports when a write found no room below it.
  if (primary == sql::codes::ioerr && (system_errno == ENOSPC || system_errno == EDQUOT)) return Room::Full;
  if (primary == sql::codes::readonly) return Room::ReadOnly;
  return std::nullopt;
}

std::optional<std::string> words(std::string_view what, std::optional<Room> room) {
  if (!room) return std::nullopt;
  if (*room == Room::Full)
    return fmt::format("the disk is full, so {} could not be stored; free some space and save it again", what);
  return fmt::format(
      "your meetings are open read-only (the disk was full when Pelko started), so {} could not be stored; free "
      "some space and start Pelko again to save it",
      what);
}

}  // namespace

std::optional<Room> room_refusal(const Error& error) {
  const auto codes = error.sqlite_codes();
  if (!codes) return std::nullopt;
  return room_of(codes->primary, error.os_error());
}

std::optional<std::string> refusal_for_room(std::string_view what, const Error& error) {
  return words(what, room_refusal(error));
}

// The capital is made by ASCII arithmetic ('t' - 'a' + 'A' is 'T'), so a text added to words()
// must also begin with a lower-case ASCII letter.
std::string save_failure_text(std::string_view what, const Error& error, Words words) {
  auto refused = refusal_for_room(what, error);
  if (!refused) return error.message();
  // Both texts begin with an ASCII letter.
  if (words == Words::Sentence) refused->front() = static_cast<char>(refused->front() - 'a' + 'A');
  return std::move(*refused);
}

}  // namespace pelko::records

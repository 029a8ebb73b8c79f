#pragma once
// A write the database refused for want of room, in a person's words. SQLite's
// own texts for it ("database or disk is full", "attempt to write a readonly
// database") say neither what was lost nor what to do about it, so the saves
// of the commands answer with these words instead and keep SQLite's for the
// log.

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace pelko::records {

// Why the database refused a write for want of room: SQLite found none (its
// full-disk code, or a system call under it that found none), or it was
// opened read-only (as a full disk at start leaves it).
enum class Room { Full, ReadOnly };
std::optional<Room> room_refusal(const Error& error);

// `what` names what was not stored ("the meeting title"):
//   "the disk is full, so <what> could not be stored; free some space and
//    save it again" when SQLite found no room (its full-disk code, or a system
//    call under it that found none);
//   "your meetings are open read-only (the disk was full when Pelko started),
//    so <what> could not be stored; free some space and start Pelko again to
//    save it" when the database refused the write as read-only (a full disk at
//    start opens it so);
// none for every other failure, which keeps its own text.
std::optional<std::string> refusal_for_room(std::string_view what, const Error& error);

// How the words begin: after a context of the caller's ("Failed to update
// meeting: the disk is full, ..."), or as the whole reply ("The disk is full,
// ...").
enum class Words { Clause, Sentence };

// The words above, else the error's own message unchanged.
std::string save_failure_text(std::string_view what, const Error& error, Words words = Words::Clause);

}  // namespace pelko::records

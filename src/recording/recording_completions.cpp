/*
 * Keeps a mutex-guarded list of finished recordings whose meetings are still to be saved,
 * acknowledged or abandoned. A save takes its entry with `reserve`, which hands out a reservation
 * pointing back at the registry; either `mark_persisted` commits it or its destructor calls
 * `release`. Control therefore returns through object lifetime as well as through calls, so the
 * registry must outlive its reservations. A recording's end as seen by `has_stop_under_way` is
 * tracked by a separate flag, which `end_stop` sets without touching the reservation.
 */
#include "recording/recording_completions.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/base/log.hpp"
#include "platform/base/uuid.hpp"

namespace pelko::recording {
namespace {

const log::Logger kLog("app_lib::audio::recording_completions");

std::optional<std::string> os_token() {
  auto token = uuid::v4_from_os();
  if (!token) {
    kLog.error("Could not make a recording completion token: {}", token.error().long_form());
    return std::nullopt;
  }
  // The move turns the result's string into the optional that a token source has to return.
  return std::move(*token);
}

// Both ids must agree as well as the token, so a caller from another workspace or user gets the
// same answer as for an unknown token.
bool matches(const PendingRecordingCompletion& entry, const AuthContext& context, std::string_view token) {
  return entry.completion_token == token && entry.tenant_id == context.tenant_id &&
         entry.user_id == context.user_id;
}

// Tokens are UUIDs, so a blank text could never match one anyway; refusing
// it first keeps the intent plain.
bool is_blank(std::string_view token) {
  // An empty text counts as blank too, since the search finds nothing in it and gives npos.
  return token.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The folder as UTF-8 text, bytes that are not UTF-8 replaced by U+FFFD.
std::string folder_text(const std::filesystem::path& folder) {
  // Writing the path as a JSON string is what applies the replacement, and parsing it back removes
  // the quotes and escapes. With ASCII escaping off, valid non-ASCII letters pass through as they
  // are. A name made of `a` and the byte 0xFF comes back as `a` followed by U+FFFD.
  auto quoted = nlohmann::json(folder.string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

}  // namespace

// Clearing the source's pointer leaves one owner of the hold. `reserve` depends on this: its
// temporary dies while the mutex is still locked, and a release from there would lock the same
// mutex again.
RecordingCompletionReservation::RecordingCompletionReservation(RecordingCompletionReservation&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      completion_token_(std::move(other.completion_token_)),
      meeting_folder_(std::move(other.meeting_folder_)) {}

RecordingCompletionReservation::~RecordingCompletionReservation() {
  // This locks the registry's mutex, so a live reservation must not end while its thread holds
  // that mutex.
  if (registry_) registry_->release(completion_token_);
}

RecordingCompletions::RecordingCompletions(TokenSource source) : source_(source ? source : os_token) {}

std::optional<std::string> RecordingCompletions::issue(std::optional<std::filesystem::path> meeting_folder,
                                                       const AuthContext& context) {
  auto token = source_();
  if (!token) return std::nullopt;
  // The token is copied, not moved, because it is also the return value.
  PendingRecordingCompletion entry{*token, context.tenant_id, context.user_id, std::move(meeting_folder),
                                   std::nullopt, false, false, false};
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxPendingRecordingCompletions) {
    // New entries go to the back, so the first unreserved one is the oldest. With 32 entries of
    // which the first two are reserved, the third is dropped, leaving 31 before the new one is
    // added. Persisted entries keep `reserved` set and so are passed over here.
    auto unclaimed = std::find_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e.reserved; });
    if (unclaimed == entries_.end()) {
      kLog.warn("Could not issue a recording completion token because all bounded pending saves are reserved");
      return std::nullopt;
    }
    entries_.erase(unclaimed);
    kLog.warn("Dropped the oldest unclaimed recording completion after reaching the bounded pending-save limit");
  }
  entries_.push_back(std::move(entry));
  return token;
}

bool RecordingCompletions::has_pending() const {
  std::lock_guard lock(mutex_);
  return !entries_.empty();
}

bool RecordingCompletions::has_stop_under_way() const {
  std::lock_guard lock(mutex_);
  // Either flag ends the stop. A failed save leaves `persisted` false, so its entry stops counting
  // only through `save_ended`, while `has_pending` still reports it.
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return !e.persisted && !e.save_ended; });
}

bool RecordingCompletions::end_stop(const AuthContext& context, std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return matches(e, context, token); });
  if (it == entries_.end()) return false;
  // The flag is never reset, so a later retry of the save does not put the stop under way again.
  it->save_ended = true;
  return true;
}

bool RecordingCompletions::has_for_context(const AuthContext& context) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) {
    return e.tenant_id == context.tenant_id && e.user_id == context.user_id;
  });
}

// A context's newer recordings stay hidden behind its oldest until that one is acknowledged or
// abandoned.
std::optional<PendingRecordingPostProcessing> RecordingCompletions::get_pending(const AuthContext& context) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.tenant_id == context.tenant_id && e.user_id == context.user_id) {
      return PendingRecordingPostProcessing{e.completion_token, e.persisted, e.meeting_id};
    }
  }
  return std::nullopt;
}

std::optional<RecordingCompletionReservation> RecordingCompletions::reserve(const AuthContext& context,
                                                                            std::optional<std::string_view> token) {
  if (!token || is_blank(*token)) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    // The test and the change share one lock, which is what lets only one of two simultaneous
    // saves through.
    if (!e.reserved && !e.persisted && matches(e, context, *token)) {
      e.reserved = true;
      std::optional<std::string> folder;
      if (e.meeting_folder) folder = folder_text(*e.meeting_folder);
      return RecordingCompletionReservation(this, e.completion_token, std::move(folder));
    }
  }
  return std::nullopt;
}

// Taking the reservation by value ends the caller's hold whatever the scan finds.
void RecordingCompletions::mark_persisted(RecordingCompletionReservation reservation, std::string meeting_id) {
  {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
      if (e.reserved && e.completion_token == reservation.completion_token_) {
        e.persisted = true;
        e.meeting_id = std::move(meeting_id);
        break;
      }
    }
  }
  reservation.registry_ = nullptr;  // committed: its end must not release the entry
}

void RecordingCompletions::release(const std::string& token) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    // No match is normal here: the entry may have been abandoned while its save was running.
    if (e.reserved && !e.persisted && e.completion_token == token) {
      e.reserved = false;
      return;
    }
  }
}

// `reserve` refuses a persisted token, so this lookup is how a repeated save learns the id of the
// meeting already stored.
std::optional<std::string> RecordingCompletions::find_persisted(const AuthContext& context,
                                                                std::string_view token) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.reserved && e.persisted && matches(e, context, token)) return e.meeting_id;
  }
  return std::nullopt;
}

bool RecordingCompletions::acknowledge(const AuthContext& context, std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& e) { return e.reserved && e.persisted && matches(e, context, token); });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Even a reserved entry goes, and the running save's later commit or release then finds nothing to
// change.
bool RecordingCompletions::abandon(const AuthContext& context, std::string_view token) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return matches(e, context, token); });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// The paths are copied out, so the caller can use them without the lock; entries without a folder
// are skipped.
std::vector<std::filesystem::path> RecordingCompletions::pending_folders() const {
  std::lock_guard lock(mutex_);
  std::vector<std::filesystem::path> out;
  for (const auto& e : entries_)
    if (e.meeting_folder) out.push_back(*e.meeting_folder);
  return out;
}

std::size_t RecordingCompletions::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pelko::recording

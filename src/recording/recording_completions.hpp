#pragma once
// Completion tokens tie the save of a finished recording to the recording.
//
// Stopping a recording issues a token for the workspace and user that
// stopped it. The interface then saves the meeting with that token: the save
// reserves the token, stores the meeting and marks the token persisted with
// the meeting's id, so a retried save finds the meeting instead of storing it
// twice. The interface finally acknowledges the saved recording or abandons
// it. While any token is held, new recordings are refused.
//
// The stop a token comes from lasts until the first save of its meeting has
// ended, saved or not: a save that failed waits for the person (Retry, or
// the keyring's unlock) and is no longer part of the stop.
//
// Entry states and what moves them:
//   (none)     --issue-->            unclaimed
//   unclaimed  --reserve-->          reserved
//   reserved   --release-->          unclaimed   (reservation destroyed uncommitted: the save failed)
//   reserved   --mark persisted-->   persisted
//   unclaimed  --issue when full-->  removed     (the oldest unclaimed one)
//   any        --abandon-->          removed
//   persisted  --acknowledge-->      removed
//
// The registry holds at most `kMaxPendingRecordingCompletions` entries, in
// issue order, in memory only (every run starts empty). Every operation takes
// one mutex for a short scan and change; token generation happens outside
// it. Entries are matched by the exact bytes of the token and of the
// context's workspace and user ids; "first" below is the oldest match.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"

namespace pelko::recording {

inline constexpr std::size_t kMaxPendingRecordingCompletions = 32;

struct PendingRecordingCompletion {
  std::string completion_token;
  std::string tenant_id;
  std::string user_id;
  std::optional<std::filesystem::path> meeting_folder;
  std::optional<std::string> meeting_id;
  bool reserved = false;
  bool persisted = false;  // never true without `reserved`
  bool save_ended = false;  // a save of this token has answered, whatever its outcome
};

// What the interface is told about the caller's oldest pending recording.
struct PendingRecordingPostProcessing {
  std::string completion_token;
  bool persisted = false;
  std::optional<std::string> meeting_id;
  bool operator==(const PendingRecordingPostProcessing&) const = default;
};

class RecordingCompletions;

// A save's hold on a token. Destroying it without
// `RecordingCompletions::mark_persisted` releases the token, so a retried
// save can reserve it again. Move-only.
class RecordingCompletionReservation {
 public:
  RecordingCompletionReservation(RecordingCompletionReservation&& other) noexcept;
  RecordingCompletionReservation& operator=(RecordingCompletionReservation&&) = delete;
  RecordingCompletionReservation(const RecordingCompletionReservation&) = delete;
  ~RecordingCompletionReservation();

  const std::string& completion_token() const { return completion_token_; }
  // The recording's folder as text (undecodable parts replaced by U+FFFD).
  const std::optional<std::string>& meeting_folder() const { return meeting_folder_; }

 private:
  friend class RecordingCompletions;
  RecordingCompletionReservation(RecordingCompletions* registry, std::string token,
                                 std::optional<std::string> folder)
      : registry_(registry), completion_token_(std::move(token)), meeting_folder_(std::move(folder)) {}

  RecordingCompletions* registry_;  // null once committed or moved from
  std::string completion_token_;
  std::optional<std::string> meeting_folder_;
};

class RecordingCompletions {
 public:
  // Where `issue` gets its tokens; tests replace it to see a failing source.
  using TokenSource = std::optional<std::string> (*)();
  explicit RecordingCompletions(TokenSource source = nullptr);
  RecordingCompletions(const RecordingCompletions&) = delete;
  RecordingCompletions& operator=(const RecordingCompletions&) = delete;

  // A new unclaimed entry for the context, its token a random version-4 UUID
  // from the kernel's random source. When the registry is full the oldest
  // unclaimed entry is dropped (warning logged); when every entry is
  // reserved or persisted, or the random source fails, no token is issued.
  std::optional<std::string> issue(std::optional<std::filesystem::path> meeting_folder,
                                   const AuthContext& context);

  // Any entry at all, of any workspace, user and state.
  bool has_pending() const;
  // Any entry whose stop is still under way: neither persisted nor answered
  // by a save yet.
  bool has_stop_under_way() const;
  // A save of this token and context has answered (saved or failed): its
  // stop has ended. False for an unknown or foreign token.
  bool end_stop(const AuthContext& context, std::string_view token);
  // Any entry of this workspace and user, in any state.
  bool has_for_context(const AuthContext& context) const;
  // The context's oldest entry, in any state.
  std::optional<PendingRecordingPostProcessing> get_pending(const AuthContext& context) const;

  // Claims the first unclaimed entry of this token and context. None for no
  // token, a blank one, an unknown or foreign one, and one already reserved
  // or persisted (so of two concurrent saves with one token, one gets it).
  std::optional<RecordingCompletionReservation> reserve(const AuthContext& context,
                                                        std::optional<std::string_view> token);
  // The save stored `meeting_id`: the reserved entry of the token becomes
  // persisted. Nothing changes if the entry was abandoned meanwhile.
  void mark_persisted(RecordingCompletionReservation reservation, std::string meeting_id);
  // The meeting a persisted entry of this token and context stored.
  std::optional<std::string> find_persisted(const AuthContext& context, std::string_view token) const;

  // Removes the persisted entry of this token and context; false for an
  // unknown, foreign, not yet persisted or already removed one.
  bool acknowledge(const AuthContext& context, std::string_view token);
  // Removes the entry of this token and context in any state.
  bool abandon(const AuthContext& context, std::string_view token);

  std::size_t size() const;
  // The folders the entries carry, in any state: recordings on their way to
  // their meeting's save.
  std::vector<std::filesystem::path> pending_folders() const;

 private:
  friend class RecordingCompletionReservation;
  void release(const std::string& token);

  TokenSource source_;
  mutable std::mutex mutex_;
  std::vector<PendingRecordingCompletion> entries_;
};

}  // namespace pelko::recording

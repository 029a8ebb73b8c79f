/*
 * Exercises the registry that ties a stopped recording to the save that follows it. A token is
 * issued for one tenant and user, and a save claims it with a reservation. mark_persisted turns
 * that claim into a stored meeting id, while destroying an uncommitted reservation frees the token
 * for another try. Acknowledging a persisted entry, or abandoning one, removes it. Beside this
 * life cycle the registry tells whether entries are pending and whether a stop still waits for its
 * first save. The last tests fill the registry to its limit and race two threads for one token.
 */
#include "recording/recording_completions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <regex>
#include <thread>

#include "platform/base/log.hpp"

namespace pelko::recording {
namespace {

// The defaults are the context that owns the tokens below, so a test overrides just the part it
// wants to mismatch: ctx("other") changes the tenant and keeps the user.
AuthContext ctx(std::string tenant = "local", std::string user = "local-user") {
  AuthContext c;
  c.tenant_id = std::move(tenant);
  c.user_id = std::move(user);
  return c;
}

TEST(RecordingCompletions, TokensAreDistinctVersion4UuidsFromTheRandomSource) {
  RecordingCompletions registry;
  // The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant
  // bits); upper-case hex would not match.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto a = registry.issue(std::nullopt, ctx());
  auto b = registry.issue(std::nullopt, ctx());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, v4)) << *a;
  EXPECT_NE(*a, *b);
}

TEST(RecordingCompletions, NoTokenWhenTheRandomSourceFails) {
  // An injected source that yields nothing makes issue return empty, and the failed attempt must
  // leave no entry behind.
  RecordingCompletions registry([]() -> std::optional<std::string> { return std::nullopt; });
  EXPECT_FALSE(registry.issue(std::nullopt, ctx()));
  EXPECT_FALSE(registry.has_pending());
}

// One row per lifecycle case: the steps run against a fresh registry holding
// one issued token `t` of the local context.
TEST(RecordingCompletions, LifecycleTable) {
  struct Case {
    const char* what;
    // A plain function pointer, so the case lambdas cannot capture; the registry and the token
    // reach them as arguments.
    void (*run)(RecordingCompletions& r, const std::string& t);
  };
  const Case cases[] = {
      {"reserve hands out the folder and claims the token once",
       [](RecordingCompletions& r, const std::string& t) {
         auto first = r.reserve(ctx(), t);
         ASSERT_TRUE(first);
         EXPECT_EQ(first->meeting_folder(), std::optional<std::string>("/rec/Meeting"));
         // `first` is still alive here, so the refusal comes from its claim on the entry.
         EXPECT_FALSE(r.reserve(ctx(), t));
       }},
      {"blank, missing, foreign and unknown tokens are refused",
       [](RecordingCompletions& r, const std::string& t) {
         EXPECT_FALSE(r.reserve(ctx(), std::nullopt));
         EXPECT_FALSE(r.reserve(ctx(), ""));
         EXPECT_FALSE(r.reserve(ctx(), "   "));
         // The token has to match exactly: a leading space is not trimmed away.
         EXPECT_FALSE(r.reserve(ctx(), " " + t));
         EXPECT_FALSE(r.reserve(ctx("other"), t));
         EXPECT_FALSE(r.reserve(ctx("local", "someone"), t));
         EXPECT_FALSE(r.find_persisted(ctx("other"), t));
         EXPECT_FALSE(r.acknowledge(ctx("other"), t));
         EXPECT_FALSE(r.abandon(ctx("local", "someone"), t));
         EXPECT_TRUE(r.has_pending());
         EXPECT_FALSE(r.has_for_context(ctx("other")));
         // None of the refused calls above may have claimed or removed the entry, so its owner can
         // still reserve it.
         EXPECT_TRUE(r.reserve(ctx(), t));
       }},
      {"a reservation dropped uncommitted is released for a retry",
       [](RecordingCompletions& r, const std::string& t) {
         { auto failed_save = r.reserve(ctx(), t); ASSERT_TRUE(failed_save); }
         auto moved = r.reserve(ctx(), t);
         ASSERT_TRUE(moved);
         // Moving out of the optional leaves it engaged with an empty reservation. The reset then
         // destroys that one, and had it released the claim, the reserve below would succeed.
         auto holder = std::move(*moved);  // a moved-from reservation releases nothing
         moved.reset();
         EXPECT_FALSE(r.reserve(ctx(), t));
       }},
      {"a retried save after success finds the meeting",
       [](RecordingCompletions& r, const std::string& t) {
         auto reservation = r.reserve(ctx(), t);
         ASSERT_TRUE(reservation);
         r.mark_persisted(std::move(*reservation), "meeting-1");
         // Destroying the spent reservation must not undo the persisted state, or the same
         // recording could be saved twice.
         reservation.reset();
         EXPECT_FALSE(r.reserve(ctx(), t));
         EXPECT_EQ(r.find_persisted(ctx(), t), std::optional<std::string>("meeting-1"));
         EXPECT_EQ(r.get_pending(ctx()), (PendingRecordingPostProcessing{t, true, "meeting-1"}));
       }},
      {"acknowledge only a persisted entry, and only once",
       [](RecordingCompletions& r, const std::string& t) {
         EXPECT_FALSE(r.acknowledge(ctx(), t));
         auto reservation = r.reserve(ctx(), t);
         // A claim alone is not enough: the entry can be acknowledged only once a meeting id is
         // stored.
         EXPECT_FALSE(r.acknowledge(ctx(), t));
         r.mark_persisted(std::move(*reservation), "m");
         EXPECT_TRUE(r.acknowledge(ctx(), t));
         EXPECT_FALSE(r.acknowledge(ctx(), t));
         EXPECT_FALSE(r.has_for_context(ctx()));
         EXPECT_FALSE(r.has_pending());
       }},
      {"abandoning a reserved entry removes it; the later mark changes nothing",
       [](RecordingCompletions& r, const std::string& t) {
         auto reservation = r.reserve(ctx(), t);
         EXPECT_TRUE(r.abandon(ctx(), t));
         // The save may finish after the user gave up, so marking with a reservation whose entry
         // is gone must not bring the entry back.
         r.mark_persisted(std::move(*reservation), "m");
         EXPECT_FALSE(r.has_pending());
         EXPECT_FALSE(r.find_persisted(ctx(), t));
         EXPECT_FALSE(r.abandon(ctx(), t));
       }},
      {"the stop lasts until the first save answers, saved or not; the entry stays for a retry",
       [](RecordingCompletions& r, const std::string& t) {
         EXPECT_TRUE(r.has_stop_under_way());
         { auto saving = r.reserve(ctx(), t); EXPECT_TRUE(r.has_stop_under_way()); }
         EXPECT_FALSE(r.end_stop(ctx("other"), t));
         EXPECT_TRUE(r.has_stop_under_way());
         EXPECT_TRUE(r.end_stop(ctx(), t));
         EXPECT_FALSE(r.has_stop_under_way());
         EXPECT_TRUE(r.has_pending());
         EXPECT_TRUE(r.reserve(ctx(), t)) << "the failed save can be tried again";
         // The first entry's stop has already ended, so the flag turns true again because of this
         // new entry alone.
         r.issue(std::nullopt, ctx());
         EXPECT_TRUE(r.has_stop_under_way()) << "a second stop's save has not answered";
       }},
      {"a persisted save ends the stop before its acknowledgement",
       [](RecordingCompletions& r, const std::string& t) {
         auto reservation = r.reserve(ctx(), t);
         r.mark_persisted(std::move(*reservation), "meeting-1");
         EXPECT_FALSE(r.has_stop_under_way());
         EXPECT_TRUE(r.has_pending());
       }},
      {"get pending reports the context's oldest entry",
       [](RecordingCompletions& r, const std::string& t) {
         // The token `t` was issued before these two, which makes it the oldest; the entry of the
         // other tenant must not be reported here.
         r.issue(std::nullopt, ctx());
         r.issue(std::nullopt, ctx("other"));
         EXPECT_EQ(r.get_pending(ctx()), (PendingRecordingPostProcessing{t, false, std::nullopt}));
         EXPECT_FALSE(r.get_pending(ctx("nobody")));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingCompletions registry;
    auto token = registry.issue(std::filesystem::path("/rec/Meeting"), ctx());
    ASSERT_TRUE(token);
    c.run(registry, *token);
  }
}

TEST(RecordingCompletions, FolderTextReplacesBytesThatAreNotUtf8) {
  RecordingCompletions registry;
  // The lone byte E9 is not valid UTF-8. It comes back as EF BF BD, the encoding of the
  // replacement character U+FFFD, and the text before it is kept.
  auto token = registry.issue(std::filesystem::path("/rec/caf\xe9"), ctx());
  auto reservation = registry.reserve(ctx(), *token);
  ASSERT_TRUE(reservation);
  EXPECT_EQ(reservation->meeting_folder(), std::optional<std::string>("/rec/caf\xEF\xBF\xBD"));
}

TEST(RecordingCompletions, AFullRegistryDropsTheOldestUnclaimedEntryOrIssuesNothing) {
  RecordingCompletions registry;
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < kMaxPendingRecordingCompletions; ++i) tokens.push_back(*registry.issue(std::nullopt, ctx()));
  // Claim all but the second entry: it is the oldest unclaimed one.
  std::vector<RecordingCompletionReservation> held;
  // Skipping index 1 leaves one free entry that is not the very oldest, so the test tells "oldest
  // unclaimed" apart from "oldest".
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i != 1) held.push_back(std::move(*registry.reserve(ctx(), tokens[i])));
  }
  {
    log::Capture capture;
    auto newest = registry.issue(std::nullopt, ctx());
    ASSERT_TRUE(newest);
    EXPECT_TRUE(capture.contains(
        "Dropped the oldest unclaimed recording completion after reaching the bounded pending-save limit"));
    EXPECT_EQ(registry.size(), kMaxPendingRecordingCompletions);
    // Nothing is left to abandon under the second token, which shows that it was the entry
    // dropped.
    EXPECT_FALSE(registry.abandon(ctx(), tokens[1]));
    // Claiming the newest token as well leaves no unclaimed entry, so the next issue has nothing
    // it may drop.
    held.push_back(std::move(*registry.reserve(ctx(), *newest)));
  }
  log::Capture capture;
  EXPECT_FALSE(registry.issue(std::nullopt, ctx()));
  EXPECT_TRUE(capture.contains(
      "Could not issue a recording completion token because all bounded pending saves are reserved"));
  EXPECT_EQ(registry.size(), kMaxPendingRecordingCompletions);
  // Persisted entries are never dropped either; a released one is.
  registry.mark_persisted(std::move(held.front()), "m");
  EXPECT_FALSE(registry.issue(std::nullopt, ctx()));
  // The last reservation held is the newest token's. Destroying it frees that entry, which the
  // next issue can then drop to make room.
  held.pop_back();
  EXPECT_TRUE(registry.issue(std::nullopt, ctx()));
}

TEST(RecordingCompletions, TwoConcurrentReservationsOfOneTokenGiveItToOne) {
  for (int round = 0; round < 200; ++round) {
    RecordingCompletions registry;
    auto token = *registry.issue(std::nullopt, ctx());
    // The latch holds both threads until each has arrived, so the two reserve calls run as close
    // together as possible; the rounds repeat because a race shows up only now and then.
    std::latch start(2);
    std::atomic<int> won{0};
    auto save = [&] {
      start.arrive_and_wait();
      if (auto reservation = registry.reserve(ctx(), token)) {
        ++won;
        // The winner marks the entry before its reservation ends. Otherwise the claim would be
        // released and the slower thread could win too.
        registry.mark_persisted(std::move(*reservation), "m");
      }
    };
    std::thread a(save), b(save);
    a.join();
    b.join();
    ASSERT_EQ(won.load(), 1) << "round " << round;
    EXPECT_EQ(registry.find_persisted(ctx(), token), std::optional<std::string>("m"));
  }
}

}  // namespace
}  // namespace pelko::recording

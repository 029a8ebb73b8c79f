// The consent gate: one ticket, issued only after a Yes, used up by every
// start attempt, refused when reused, late, wrong or presented by someone else.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "recording/recording_consent.hpp"

namespace pelko::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A clock the test moves by hand. The function from fn() keeps a pointer to this object, so the
// clock must outlive the ticket state and stay in place; the tests declare it first for that
// reason.
struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1000s;
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

// Starts from the local context and replaces the workspace and the user, so the other fields stay
// those of a local caller.
AuthContext context(std::string workspace = LOCAL_WORKSPACE_ID, std::string user = LOCAL_USER_ID) {
  AuthContext c = AuthContext::local();
  c.tenant_id = std::move(workspace);
  c.user_id = std::move(user);
  return c;
}

// The answer is captured by value, so the dialog stays usable after the argument is gone and gives
// the same reply each time it is asked.
ConsentDialog answers(Result<bool> answer) {
  return [answer] { return answer; };
}

TEST(RecordingConsent, EachPresentationOfATicketIsJudgedAndUsesItUp) {
  // Each case: what happens before the presentation, what is presented, the verdict.
  enum class Present { Issued, Other, Empty };
  struct Case {
    const char* name;
    bool issue;
    std::chrono::seconds wait;
    Present present;
    AuthContext by;
    // Empty means the ticket is accepted.
    std::optional<ConsentTicketRejection> verdict;
  };
  const std::vector<Case> cases = {
      {"fresh ticket", true, 0s, Present::Issued, context(), std::nullopt},
      {"one second before expiry", true, 59s, Present::Issued, context(), std::nullopt},
      {"at expiry", true, 60s, Present::Issued, context(), ConsentTicketRejection::Expired},
      {"long expired", true, 3600s, Present::Issued, context(), ConsentTicketRejection::Expired},
      {"nothing issued", false, 0s, Present::Other, context(), ConsentTicketRejection::Missing},
      {"empty, nothing issued", false, 0s, Present::Empty, context(), ConsentTicketRejection::Missing},
      {"empty while held", true, 0s, Present::Empty, context(), ConsentTicketRejection::Invalid},
      {"another text", true, 0s, Present::Other, context(), ConsentTicketRejection::Invalid},
      {"other workspace", true, 0s, Present::Issued, context("elsewhere"), ConsentTicketRejection::ContextMismatch},
      {"other user", true, 0s, Present::Issued, context("local", "someone"), ConsentTicketRejection::ContextMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RecordingConsentTicketState state(clock.fn());
    // Kept when the case issues nothing, so that the second consume below still has some text to
    // present.
    std::string ticket = "00000000-0000-4000-8000-000000000000";
    if (c.issue) {
      auto issued = authorize_recording_start(state, answers(true), context());
      ASSERT_TRUE(issued) << issued.error();
      ticket = *issued;
    }
    // The wait falls between issue and presentation. With a lifetime of 60 s, 59 s still passes
    // and 60 s is already too late, so the limit itself counts as expired.
    clock.now += c.wait;
    const std::string presented = c.present == Present::Issued ? ticket
                                  : c.present == Present::Empty ? std::string()
                                                                : std::string("11111111-1111-4111-8111-111111111111");
    // The verdict depends on what is held as well as on the text: an empty string is Missing when
    // nothing was issued but Invalid while a ticket is held.
    auto verdict = state.consume(presented, c.by.tenant_id, c.by.user_id, state.now());
    if (c.verdict) {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), *c.verdict) << to_string(verdict.error());
    } else {
      EXPECT_TRUE(verdict);
    }
    // Whatever the verdict, the ticket is gone: the right one now finds nothing.
    auto again = state.consume(ticket, LOCAL_WORKSPACE_ID, LOCAL_USER_ID, state.now());
    // This holds for the accepted ticket and for each refusal, so a wrong guess also costs the
    // rightful owner the ticket, and consent must be asked again.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ConsentTicketRejection::Missing);
  }
}

// The state tells the rejections apart, but the gate folds them into one message, so a caller
// learns that consent is required and not why the ticket failed.
TEST(RecordingConsent, TheGateAnswersOneTextForEveryRejection) {
  FakeClock clock;
  RecordingConsentTicketState state(clock.fn());
  const std::string required(kConsentRequired);
  EXPECT_EQ(required, "RECORDING_CONSENT_REQUIRED: Confirm participant recording consent before starting capture.");

  auto ticket = authorize_recording_start(state, answers(true), context());
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(require_recording_consent(state, *ticket, context())) << "a fresh ticket passes";
  EXPECT_EQ(require_recording_consent(state, *ticket, context()).error().message(), required) << "reused";

  ticket = authorize_recording_start(state, answers(true), context());
  // Moves the clock by exactly the lifetime, the first moment at which the ticket no longer
  // counts.
  clock.now += kConsentTicketLifetime;
  EXPECT_EQ(require_recording_consent(state, *ticket, context()).error().message(), required) << "expired";

  // The expired presentation above used up the held ticket, so this empty one meets a state with
  // nothing issued.
  EXPECT_EQ(require_recording_consent(state, "", context()).error().message(), required) << "missing";

  ticket = authorize_recording_start(state, answers(true), context());
  EXPECT_EQ(require_recording_consent(state, *ticket, context("other")).error().message(), required) << "mismatched";
}

TEST(RecordingConsent, OnlyTheLatestYesCounts) {
  FakeClock clock;
  RecordingConsentTicketState state(clock.fn());
  auto first = authorize_recording_start(state, answers(true), context());
  auto second = authorize_recording_start(state, answers(true), context());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The second Yes replaced the first ticket. Presenting the old text is Invalid and not Missing
  // because a ticket is still held, and the attempt uses that one up.
  EXPECT_EQ(state.consume(*first, "local", "local-user", state.now()).error(), ConsentTicketRejection::Invalid);
  EXPECT_EQ(state.consume(*second, "local", "local-user", state.now()).error(), ConsentTicketRejection::Missing)
      << "presenting the first ticket used up the second";
}

TEST(RecordingConsent, ANoOrAFailedDialogIssuesNothingAndWithdrawsAHeldTicket) {
  struct Case {
    const char* name;
    Result<bool> answer;
    // The text the caller sees. For a failed dialog it is a fixed sentence, and the cause, "no
    // display", is not passed on.
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"No", false, std::string(kConsentRequired)},
      {"dialog unavailable", fail("no display", ErrorKind::Unavailable),
       "Recording consent confirmation is temporarily unavailable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RecordingConsentTicketState state(clock.fn());
    auto held = authorize_recording_start(state, answers(true), context());
    ASSERT_TRUE(held);
    // Asked while the first ticket is still unused: a later No must outweigh an earlier Yes, or a
    // recording could start after the user refused.
    auto refused = authorize_recording_start(state, answers(c.answer), context());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.reply);
    EXPECT_EQ(state.consume(*held, "local", "local-user", state.now()).error(), ConsentTicketRejection::Missing)
        << "the earlier ticket was withdrawn";
  }
  RecordingConsentTicketState state;
  // A default-constructed dialog has nothing to ask with, and that is reported as an unavailable
  // dialog, not as a Yes or a No.
  EXPECT_EQ(authorize_recording_start(state, ConsentDialog{}, context()).error().message(), kConsentDialogUnavailable);
}

TEST(RecordingConsent, TicketsAreRandomVersionFourUuids) {
  RecordingConsentTicketState state;
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  // Each round replaces the ticket of the round before, so the set is what remembers the earlier
  // ones.
  for (int i = 0; i < 50; ++i) {
    auto t = authorize_recording_start(state, answers(true), context());
    ASSERT_TRUE(t);
    EXPECT_TRUE(std::regex_match(*t, form)) << *t;
    seen.insert(*t);
  }
  // A repeated ticket would collapse in the set and leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace pelko::recording

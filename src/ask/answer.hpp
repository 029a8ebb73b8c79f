#pragma once
// The answer to a question about one meeting: the user message that hands
// the retrieved transcript passages to the model, the reading of the model's
// claims, and the grounding check that keeps only claims citing a passage
// that was really supplied.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelko::ask {

// The longest question, in characters, after trimming: far above any question
// a person types, and small beside the passages it goes out with.
inline constexpr std::size_t ASK_QUESTION_MAX_CHARS = 2000;

// One retrieved transcript segment.
struct EvidencePassage {
  std::optional<double> audio_start_time;
  std::string source_chunk_id;  // the segment's transcripts.id
  std::string timestamp;
  std::string text;
};

// One claim as the model wrote it, not trimmed.
struct AskClaim {
  std::string text;
  std::string source_chunk_id;
};

// A claim that cites a supplied passage.
struct AskCitation {
  std::string text;  // trimmed
  std::string source_chunk_id;
  std::string timestamp;
  std::optional<double> audio_start_time;
};

enum class DropReason { UngroundedCitation, BlankText, Duplicate };
std::string_view to_token(DropReason reason);  // "ungroundedCitation", "blankText", "duplicate"

struct DroppedClaim {
  std::string text;
  std::string source_chunk_id;
  DropReason reason = DropReason::UngroundedCitation;
};

struct AskError {
  enum class Kind {
    EmptyQuestion,
    QuestionTooLong,
    Retrieval,
    Model,
    NoUsableReply,
    // The read check and the redaction of the passages before they are sent.
    NotAuthorized,
    MeetingNotFound,
    RedactionConfig,
    Redaction,
  };
  Kind kind = Kind::NoUsableReply;
  std::string cause;  // for Retrieval, Model, RedactionConfig and Redaction

  // "question is empty", "question is longer than 2000 characters",
  // "retrieval failed: {}", "model call failed: {}",
  // "model returned no usable JSON object", "Not authorized to read meeting
  // intelligence", "Meeting not found", "Failed to load redaction
  // configuration: {}", "Failed to redact transcript: {}".
  std::string text() const;
};

struct AskAnswer {
  enum class Status { Answered, Refused, NoEvidence };
  Status status = Status::NoEvidence;
  std::vector<AskCitation> claims;
  std::vector<DroppedClaim> dropped;
  std::size_t passages_considered = 0;
};

// The model's claims and the length of the reply's "claims" array, which
// may hold more elements than were readable.
struct ParsedClaims {
  std::vector<AskClaim> claims;
  std::size_t array_length = 0;
};

struct GroundedClaims {
  std::vector<AskCitation> kept;
  std::vector<DroppedClaim> dropped;
};

// "Question: {question}\n\n...PASSAGES_JSON_ARRAY:\n{passages}", the passages
// as an indented JSON array of {"source_chunk_id", "text"} objects.
std::string build_ask_user_prompt(std::string_view question, const std::vector<EvidencePassage>& passages);

// The claims of the first balanced JSON object of the reply: every element
// of its "claims" array that is an object with text members "text" and
// "source_chunk_id", in order; other elements are skipped. No object,
// invalid JSON or no "claims" array: the no-usable-reply error.
std::expected<ParsedClaims, AskError> parse_ask_claims(std::string_view reply);

// Each claim, its text and id trimmed, kept when it cites a supplied passage
// (exact id) and was not kept before; dropped with its reason otherwise.
GroundedClaims ground_ask_claims(const std::vector<AskClaim>& claims, const std::vector<EvidencePassage>& passages);

// The answer to the parsed reply: answered when a claim was kept, refused
// when claims were given but all dropped, no evidence for an empty "claims"
// array. A non-empty array without a single readable claim is the
// no-usable-reply error: the model ignored the format.
std::expected<AskAnswer, AskError> decide_ask_answer(const ParsedClaims& parsed,
                                                     const std::vector<EvidencePassage>& passages);

nlohmann::ordered_json to_json(const AskCitation& citation);
nlohmann::ordered_json to_json(const DroppedClaim& dropped);
nlohmann::ordered_json to_json(const AskAnswer& answer);

}  // namespace pelko::ask

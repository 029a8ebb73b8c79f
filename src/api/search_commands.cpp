/*
 * Runs the two transcript searches and turns their hits into JSON arrays in the order the
 * repository gave them. Both log the query's length, call TranscriptsRepository and answer a
 * failure as text. The evidence search also checks the role first and, given an EvidenceSearches,
 * takes a ticket from it, so that a later search can stop this one while it runs.
 */
#include "api/search_commands.hpp"
#include "api/logger.hpp"

#include <cmath>
#include <functional>

#include "database/repositories/transcript.hpp"
#include "common/text.hpp"

namespace pelko::api {

using database::repositories::TranscriptsRepository;
using nlohmann::ordered_json;

Result<nlohmann::ordered_json> api_search_transcripts(sql::Pool& pool, const AuthContext& ctx, std::string_view query,
                                                      bool auth_token_present) {
  const auto& log = api_logger();
  log.info("api_search_transcripts called (query_chars={}, auth_token_present={})", common::char_count(query),
           auth_token_present);
  auto hits = TranscriptsRepository::search_transcripts(pool, ctx, query);
  if (!hits) {
    log.error("Transcript search failed: {}", hits.error().message());
    return fail("Failed to search transcripts: " + hits.error().message());
  }
  log.info("Search completed successfully with {} results.", hits->size());
  ordered_json out = ordered_json::array();
  for (const auto& h : *hits) {
    out.push_back(ordered_json{{"id", h.id},
                               {"title", h.title},
                               {"matchContext", h.match_context},
                               {"timestamp", h.timestamp},
                               {"matchedIn", to_token(h.matched_in)}});
  }
  return out;
}

Result<nlohmann::ordered_json> api_search_evidence(sql::Pool& pool, const AuthContext& ctx, std::string_view query,
                                                   EvidenceSearches* searches) {
  const auto& log = api_logger();
  log.info("api_search_evidence called (query_chars={})", common::char_count(query));
  // Checked before a ticket is taken, so a refused call does not supersede a search that is still
  // running.
  if (!ctx.may_read()) return fail("Not authorized to search meeting evidence");
  std::function<bool()> superseded;
  // The ticket is taken here, as the lambda is built, and not when the repository first asks. If
  // this search gets ticket 1 and a newer one then takes 2, superseded(1) turns true. Without
  // `searches` the function stays empty. The lambda holds the bare pointer, so the object must
  // outlive the search.
  if (searches) superseded = [searches, ticket = searches->begin()] { return searches->superseded(ticket); };
  auto hits = TranscriptsRepository::search_evidence(pool, ctx, query, kEvidenceSearchLimit, superseded);
  // Tested before the general failure below, so that ordinary typing does not fill the log with
  // errors.
  if (!hits && hits.error().kind() == ErrorKind::Cancelled) {
    log.info("Evidence search superseded by a newer one");
    return fail("Failed to search meeting evidence: " + hits.error().message());
  }
  if (!hits) {
    log.error("Evidence search failed: {}", hits.error().message());
    return fail("Failed to search meeting evidence: " + hits.error().message());
  }
  log.info("Evidence search completed successfully with {} results", hits->size());
  ordered_json out = ordered_json::array();
  for (const auto& h : *hits) {
    // Null is the answer both for an absent start and for NaN or infinity, which JSON has no
    // number for.
    ordered_json start = nullptr;
    if (h.audio_start_time && std::isfinite(*h.audio_start_time)) start = *h.audio_start_time;
    out.push_back(ordered_json{{"id", h.id},
                               {"title", h.title},
                               {"matchContext", h.match_context},
                               {"timestamp", h.timestamp},
                               {"matchedIn", to_token(h.matched_in)},
                               {"sourceChunkId", h.source_chunk_id},
                               {"audioStartTime", std::move(start)}});
  }
  return out;
}

}  // namespace pelko::api

/*
 * Builds the full-text query of a question: tokenize, drop the stop words, quote what is left and
 * join it with OR.
 */
#include "ask/query.hpp"

#include <algorithm>

#include "database/repositories/search_text.hpp"

namespace pelko::ask {

// The size must match the list: a shorter list would leave empty entries at the end, a longer one
// does not compile.
const std::array<std::string_view, 93> ASK_STOP_WORDS = {
    // English
    "about", "an", "and", "any", "are", "as", "at", "be", "been", "but", "by", "can", "could", "did", "do", "does",
    "for", "from", "had", "has", "have", "how", "in", "is", "it", "of", "on", "or", "our", "say", "said", "should",
    "so", "that", "the", "their", "them", "then", "there", "they", "this", "to", "was", "we", "were", "what", "when",
    "where", "which", "who", "why", "will", "with", "would", "you", "your",
    // Turkish, folded
    "ama", "bana", "bir", "bize", "bu", "da", "de", "dedi", "dir", "en", "hangi", "icin", "ile", "kac", "kim", "kime",
    "mi", "mu", "nasil", "ne", "neden", "nedir", "nerede", "neydi", "o", "olarak", "oldu", "olur", "ve", "veya", "var",
    "vardi", "yok", "sey", "soyledi", "su", "zaman"};

std::vector<std::string> remove_stop_words(const std::vector<std::string>& terms) {
  std::vector<std::string> kept;
  for (const auto& term : terms) {
    // An exact comparison, so terms must come in already folded; an unfolded "What" would be kept.
    if (std::find(ASK_STOP_WORDS.begin(), ASK_STOP_WORDS.end(), term) == ASK_STOP_WORDS.end()) kept.push_back(term);
  }
  return kept;
}

std::optional<std::string> build_ask_keyword_query(std::string_view question) {
  const auto terms = database::repositories::tokenize_search_query(question);
  if (terms.empty()) return std::nullopt;
  auto kept = remove_stop_words(terms);
  // "what did we say" consists of stop words only; its terms are then all searched, since an empty
  // expression would find nothing.
  if (kept.empty()) kept = terms;
  std::string query;
  for (const auto& term : kept) {
    if (!query.empty()) query += " OR ";
    query += database::repositories::format_fts_term(term);
  }
  return query;
}

}  // namespace pelko::ask

// Redaction of a 1 MB transcript (target: under 100 ms) against the bare
// equivalent run in the same process: the same six patterns compiled with
// PCRE2 in UTF and UCP mode (JIT where available) and applied with
// pcre2_substitute's global replacement, without the check digits, the
// digit-count rules, spoken forms and the phone-number matcher.
// Usage: bench_redaction [--mib N] [--rounds R]
// The transcript mixes ordinary speech with e-mail addresses, card numbers,
// identity numbers, phone numbers (some only libphonenumber's matcher
// accepts), IBANs, custom terms, numbers and addresses said in words, prose
// numbers (dates, amounts, versions) and non-ASCII text; redact_text is given
// it as segments, one a line, and matches them as one text (the joined view
// the summaries use), which the bare run reads in one piece too.
// Prints the best time of each over R rounds (alternating), their ratio and
// the time per megabyte.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "summary/redaction/redaction.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string make_transcript(std::size_t bytes) {
  const char* lines[] = {
      "Speaker 1: so the plan for next quarter is to ship the Kite release before March.\n",
      "Speaker 2: send the draft to anna.k@example.com and copy the finance team.\n",
      "Speaker 1: the test card was 4111 1111 1111 1111 and the other one 4111111111111112.\n",
      "Speaker 3: my number is +90 532 123 45 67, or the office on (212) 555-0199.\n",
      "Speaker 2: Acme Corp wants the invoice paid to GB82WEST12345698765432 by Friday.\n",
      "Speaker 3: Çağlar bu toplantıda kimlik numarası 10000000146 hakkında konuştu.\n",
      "Speaker 1: we met on 2024-01-15 and agreed on 42 items, nothing else to note.\n",
      "Speaker 2: nothing personal here, just a long sentence about roadmaps and budgets.\n",
      "Speaker 1: write to anna dot kowalska at example dot org, or call oh three oh, one two three four.\n",
      "Speaker 3: the office number is 2125550199 and the\n",
      "Speaker 3: card ends 4111 1111\n",
      "Speaker 3: 1111 1111, as I said.\n",
      "Speaker 2: revenue was 1.250.000,00 on 15.03.2024, version 10.4.12 ships in 2023-2024.\n",
  };
  std::string text;
  text.reserve(bytes + 128);
  for (std::size_t i = 0; text.size() < bytes; ++i) text += lines[i % std::size(lines)];
  return text;
}

struct Bare {
  std::vector<pcre2_code*> codes;
  std::vector<std::string> placeholders;
  ~Bare() {
    for (auto* code : codes) pcre2_code_free(code);
  }
  void add(const char* pattern, const char* placeholder) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!code) std::abort();
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    codes.push_back(code);
    placeholders.push_back(placeholder);
  }
  std::string run(const std::string& input) const {
    std::string current = input;
    std::string out;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      out.resize(current.size() + 1024);
      PCRE2_SIZE length = out.size();
      int rc = pcre2_substitute(codes[i], reinterpret_cast<PCRE2_SPTR>(current.data()), current.size(), 0,
                                PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                reinterpret_cast<PCRE2_SPTR>(placeholders[i].data()), placeholders[i].size(),
                                reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      if (rc == PCRE2_ERROR_NOMEMORY) {
        out.resize(length);
        rc = pcre2_substitute(codes[i], reinterpret_cast<PCRE2_SPTR>(current.data()), current.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr,
                              reinterpret_cast<PCRE2_SPTR>(placeholders[i].data()), placeholders[i].size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
      }
      if (rc < 0) std::abort();
      out.resize(length);
      current.swap(out);
    }
    return current;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 1;
  int rounds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const std::string transcript = make_transcript(mib * 1'048'576);
  // The segments, one a line, as a summary reads a meeting's transcript.
  std::vector<std::string_view> segments;
  for (std::size_t at = 0; at < transcript.size();) {
    std::size_t end = transcript.find('\n', at);
    if (end == std::string::npos) end = transcript.size();
    segments.push_back(std::string_view(transcript).substr(at, end - at));
    at = end + 1;
  }
  const pelko::summary::RedactionConfig config{true, true, {"Acme", "Acme Corp", "Kite"}};

  Bare bare;
  bare.add(R"((?i)\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", "[EMAIL]");
  bare.add(R"((?i)\b[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}\b)", "[IBAN]");
  bare.add(R"(\b(?:\d[ -]?){12,18}\d\b)", "[CARD]");
  bare.add(R"(\b[1-9]\d{10}\b)", "[ID]");
  bare.add(R"(\+?\d[\d .()\-]{5,}\d)", "[PHONE]");
  bare.add(R"((?i)(?:Acme Corp|Acme|Kite))", "[REDACTED]");

  double best_ours = 1e9, best_bare = 1e9;
  std::size_t out_size = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    auto ours = pelko::summary::redact_segments(segments, config);
    auto t1 = Clock::now();
    std::string plain = bare.run(transcript);
    auto t2 = Clock::now();
    if (!ours) {
      std::fprintf(stderr, "redaction failed: %s\n", ours.error().long_form().c_str());
      return 1;
    }
    out_size = 0;
    for (const auto& segment : *ours) out_size += segment.size() + 1;
    best_ours = std::min(best_ours, std::chrono::duration<double, std::milli>(t1 - t0).count());
    best_bare = std::min(best_bare, std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("transcript: %zu bytes -> %zu bytes redacted, best of %d rounds\n", transcript.size(), out_size,
              rounds);
  const double megabytes = static_cast<double>(transcript.size()) / 1'048'576.0;
  std::printf("redact_segments: %.2f ms (%.2f ms/MB)\nbare pcre2_substitute: %.2f ms (%.2f ms/MB)\nratio: %.2f\n",
              best_ours, best_ours / megabytes, best_bare, best_bare / megabytes, best_ours / best_bare);
  return 0;
}

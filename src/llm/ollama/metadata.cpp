/*
 * Finds a model's context size by asking the Ollama server's /api/show and trying the reply's
 * sources in turn: model_info, the num_ctx line of the modelfile, then a table of family defaults.
 * Between these steps kDefaultContextSize also stands for "nothing found". A fetch validates name
 * and endpoint, looks in the cache and only then sends; what it obtains, including the family
 * default used for an error status, is stored for later calls. The context-only entry point sits
 * on top and turns a failed fetch into the default size.
 */
#include "llm/ollama/metadata.hpp"

// Must come before pcre2.h, which uses it to map the plain pcre2_ names to the functions for 8-bit
// text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <charconv>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "llm/ollama/http_support.hpp"
#include "llm/ollama/ollama.hpp"
#include "platform/base/log.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/http/client.hpp"
#include "common/text.hpp"

namespace pelko::ollama {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("app_lib::ollama::metadata");
  return instance;
}

// A verbose reply carries the tokenizer's vocabulary, several megabytes for
// large vocabularies; far beyond that it is no metadata reply.
constexpr std::size_t kMaxReplyBytes = 64u << 20;

// The word has to be lower case, because it is searched for in lower-cased text.
struct FamilyRow {
  std::string_view word;
  std::uint64_t context_size;
};
// First match wins: "codellama" must come before "llama".
constexpr std::array<FamilyRow, 8> kFamilies{{
    {"codellama", 16384},
    {"llama", 4096},
    {"mistral", 8192},
    {"phi", 2048},
    {"qwen", 8192},
    {"gemma", 8192},
    {"deepseek", 16384},
    {"neural-chat", 4096},
}};

// Finds the word anywhere in the text, so "CodeLlama:7b" gives 16384. No match is kept apart from
// a row's size, which lets derive_context_size log only when a row was really used.
std::optional<std::uint64_t> family_row(std::string_view text) {
  const std::string lower = common::to_lower(text);
  for (const auto& row : kFamilies) {
    if (lower.find(row.word) != std::string::npos) return row.context_size;
  }
  return std::nullopt;
}

// `PARAMETER\s+num_ctx\s+(\d+)` with Unicode classes, compiled once.
class NumCtxPattern {
 public:
  // A failed compile leaves code_ null, which digits() treats as no match. PCRE2_MATCH_INVALID_UTF
  // lets a text with ill-formed bytes be searched instead of making the match fail.
  NumCtxPattern() {
    constexpr std::string_view pattern = R"(PARAMETER\s+num_ctx\s+(\d+))";
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  }
  ~NumCtxPattern() { pcre2_code_free(code_); }
  // The object owns the compiled code; a copy would free it a second time.
  NumCtxPattern(const NumCtxPattern&) = delete;
  NumCtxPattern& operator=(const NumCtxPattern&) = delete;

  // The digits of the first match.
  std::optional<std::string_view> digits(std::string_view text) const {
    if (code_ == nullptr) return std::nullopt;
    // Match data is created for each call because matching writes to it, while the compiled code
    // is only read. That lets one const pattern serve several threads at once.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) return std::nullopt;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr);
    // On success the result is one more than the highest group matched, so 2 means group 1 is set;
    // no match and errors are negative.
    if (rc < 2) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    // Entries 2 and 3 are the start and end of group 1: for "PARAMETER num_ctx 8192" they are 18
    // and 22, giving "8192". The view points into the caller's text and must not outlive it.
    return text.substr(ov[2], ov[3] - ov[2]);
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct ShowReply {
  std::string modelfile;
  std::string family;
  std::string parameter_size;
  strict_json::Value model_info = strict_json::Value::object();
};

// Only the modelfile is required. Missing details or model_info leave the empty defaults of
// ShowReply, but one that is present with the wrong type fails the whole reply.
Result<ShowReply> read_show_reply(std::string_view body) {
  auto doc = strict_json::parse(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("the reply is not an object", ErrorKind::InvalidData);
  ShowReply reply;
  auto modelfile = doc->find("modelfile");
  if (modelfile == doc->end() || !modelfile->is_string()) return fail("no modelfile text", ErrorKind::InvalidData);
  reply.modelfile = modelfile->get<std::string>();
  if (auto details = doc->find("details"); details != doc->end()) {
    if (!details->is_object()) return fail("details is not an object", ErrorKind::InvalidData);
    for (auto [key, target] : {std::pair{"family", &reply.family}, std::pair{"parameter_size", &reply.parameter_size}}) {
      auto member = details->find(key);
      if (member == details->end()) continue;
      if (!member->is_string()) return failf(ErrorKind::InvalidData, "details.{} is not text", key);
      *target = member->get<std::string>();
    }
  }
  if (auto info = doc->find("model_info"); info != doc->end()) {
    if (!info->is_object()) return fail("model_info is not an object", ErrorKind::InvalidData);
    reply.model_info = *info;
  }
  return reply;
}

// Each source is tried only while the size still equals kDefaultContextSize, so a source that
// states exactly that number also passes the question on. The table goes by the reported family,
// and by the model name only when the family is empty: with nothing else found, family "qwen2"
// gives 8192.
std::uint64_t derive_context_size(const ShowReply& reply, std::string_view name) {
  std::uint64_t size = context_from_model_info(reply.model_info, reply.family);
  if (size == kDefaultContextSize) size = context_from_modelfile(reply.modelfile);
  if (size == kDefaultContextSize) {
    if (auto row = family_row(reply.family.empty() ? name : std::string_view(reply.family))) {
      size = *row;
      logger().info("Using family-based Ollama context default: {} tokens", size);
    }
  }
  return size;
}

}  // namespace

OllamaMetadataCache::OllamaMetadataCache(std::chrono::nanoseconds ttl, Clock now) : ttl_(ttl), now_(std::move(now)) {}

// Readers share the lock and get a copy, so the record stays usable after a later store. An entry
// whose age equals the lifetime is already stale; stale entries stay in the map until the same key
// is stored again.
std::optional<OllamaModelMetadata> OllamaMetadataCache::fresh(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now_() - it->second.fetched >= ttl_) return std::nullopt;
  return it->second.record;
}

void OllamaMetadataCache::store(const std::string& key, OllamaModelMetadata record) {
  // The clock is read before locking, which keeps the exclusive section down to the map update.
  const auto fetched = now_();
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(key, Entry{std::move(record), fetched});
}


std::uint64_t context_from_model_info(const nlohmann::ordered_json& model_info, std::string_view family) {
  if (!model_info.is_object()) return kDefaultContextSize;
  // Keys with the family prefix come first, as the more specific ones. For family "llama" the
  // order is "llama.context_length", "llama.context_size", "context_length", "context_size"; a key
  // with an unusable value does not end the search.
  const std::string candidates[] = {fmt::format("{}.context_length", family), fmt::format("{}.context_size", family),
                                    "context_length", "context_size"};
  for (const auto& key : candidates) {
    auto it = model_info.find(key);
    if (it == model_info.end()) continue;
    auto value = strict_json::read<std::uint64_t>(*it);  // 8192.0, -1, text and null are passed over
    if (!value) continue;
    // The key can contain the family text taken from the server's reply, so it is marked for the
    // logger.
    logger().info("Found context size in model_info[{}]: {} tokens", log::untrusted(key), *value);
    return *value;
  }
  return kDefaultContextSize;
}

std::uint64_t context_from_modelfile(std::string_view modelfile) {
  static const NumCtxPattern pattern;
  if (auto digits = pattern.digits(modelfile)) {
    std::uint64_t value = 0;
    // \d also matches digits of other scripts, which are no number here.
    const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    // Both checks matter: a number too large for 64 bits sets ec, while a run that begins with
    // ASCII digits and continues in another script parses without error but stops before its end.
    if (ec == std::errc() && end == digits->data() + digits->size()) return value;
  }
  logger().debug("num_ctx not found in modelfile, using default {}", kDefaultContextSize);
  return kDefaultContextSize;
}

std::uint64_t family_context_size(std::string_view text) { return family_row(text).value_or(kDefaultContextSize); }

OllamaModelMetadata family_context_default(std::string_view model_name) {
  OllamaModelMetadata record;
  record.name = std::string(model_name);
  // Without a colon, find gives npos and the whole name is kept; "qwen:7b" becomes "qwen".
  record.family = std::string(model_name.substr(0, model_name.find(':')));
  record.parameter_size = "unknown";
  record.context_size = family_context_size(model_name);
  logger().warn("Using fallback Ollama metadata: context_size={}", record.context_size);
  return record;
}

Result<OllamaModelMetadata> fetch_ollama_model_metadata(const std::optional<std::string>& endpoint,
                                                        std::string_view model_name, OllamaMetadataCache& cache,
                                                        std::chrono::milliseconds limit) {
  auto name = validate_ollama_model_name(model_name);
  if (!name) return fail(std::move(name.error()));
  auto base = resolve_endpoint(endpoint);
  if (!base) return fail(std::move(base.error()));

  // Built from the validated name and resolved endpoint, so the same model on two servers has two
  // entries.
  const std::string key = fmt::format("{}::{}", *name, *base);
  // No lock is held from this lookup to the store at the end, so two callers that miss together
  // may both ask the server, and the later store replaces the earlier.
  if (auto hit = cache.fresh(key)) {
    logger().debug("Ollama metadata cache hit; context_size={}", hit->context_size);
    return *hit;
  }
  logger().info("Fetching Ollama model metadata");

  strict_json::Value body = strict_json::Value::object();
  body["name"] = *name;
  body["verbose"] = true;
  http::Request request =
      detail::json_request(http::Method::Post, *base + "/api/show", strict_json::dump(body).value_or("{}"));
  request.timeouts.total = limit;
  request.timeouts.connect = limit;
  request.max_response_bytes = kMaxReplyBytes;

  int status = 0;
  std::string reply;
  const auto sent = http::Client().send_streaming(
      request,
      [&](int s, const http::Headers&) {
        status = s;
        return s >= 200 && s < 300;  // an error status's body is not read
      },
      [&](std::string_view chunk) {
        reply.append(chunk);
        return true;
      });
  // No head arrived, so the transfer must have failed and sent holds an error to classify. Each of
  // the three kinds returns, so the code below can rely on a real status.
  if (status == 0) {
    switch (detail::classify(sent.error())) {
      case detail::SendFailure::Timeout:
        return fail("Ollama metadata request timed out", ErrorKind::Timeout);
      case detail::SendFailure::Connect:
        return fail("Could not connect to the configured Ollama server", ErrorKind::Unavailable);
      case detail::SendFailure::Other:
        return fail("Ollama metadata request failed");
    }
  }

  OllamaModelMetadata record;
  if (status < 200 || status > 299) {
    // The server answered but gave no metadata, so the size is estimated from the name. This comes
    // before the look at sent, because the head callback itself cut the transfer short.
    record = family_context_default(*name);
  } else {
    if (!sent) return fail("Failed to parse the Ollama metadata response");
    auto show = read_show_reply(reply);
    if (!show) return fail("Failed to parse the Ollama metadata response");
    record = OllamaModelMetadata{*name, show->parameter_size, show->family, derive_context_size(*show, *name)};
  }
  // Estimated records are kept like fetched ones, so an error status is not asked about again
  // until the entry expires. The failures above return earlier and are not stored, so the next
  // call tries again.
  cache.store(key, record);
  return record;
}

Result<std::uint64_t> get_ollama_model_context(std::string_view model_name, const std::optional<std::string>& endpoint,
                                               OllamaMetadataCache& cache) {
  // Name and endpoint are checked here, although the fetch checks them again, so that these errors
  // reach the caller; inside the fetch they would be turned into the default size like any other
  // failure.
  auto name = validate_ollama_model_name(model_name);
  if (!name) return fail(std::move(name.error()));
  auto base = resolve_endpoint(endpoint);
  if (!base) return fail(std::move(base.error()));
  logger().info("Fetching Ollama model context size");
  auto metadata = fetch_ollama_model_metadata(*base, *name, cache);
  if (!metadata) {
    logger().warn("Failed to fetch Ollama context; returning safe default");
    return kDefaultContextSize;
  }
  logger().info("Ollama model context size resolved");
  return metadata->context_size;
}

}  // namespace pelko::ollama

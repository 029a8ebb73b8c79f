#pragma once
// The shared steps of the keyed providers' model lists (OpenAI, Groq,
// Anthropic): choose the key, serve a list younger than 300 seconds from the
// provider's cache, otherwise ask the provider with the key, keep the chat
// models, remember them, and answer the provider's fixed fall-back list
// whenever the provider cannot be asked or gives nothing usable. Only an
// unreadable credential store reaches the caller as an error.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/base/result.hpp"
#include "platform/http/headers.hpp"
#include "platform/http/request.hpp"

namespace pelko::llm {

// The key stored for the provider: none when nothing is stored, or the
// store's error (which the caller replaces by its own text).
using StoredKeyLookup = std::function<Result<std::optional<std::string>>()>;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
inline std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

inline constexpr std::chrono::seconds kModelListLifetime{300};
inline constexpr std::chrono::milliseconds kModelListTimeout{5000};
// Far above any provider's list of models; a larger reply is refused while it
// arrives rather than held in memory.
inline constexpr std::size_t kMaxModelListReplyBytes = 8u << 20;

// The last good list of one provider and when it was fetched, shared by every
// caller whatever key it uses. The lock is held only to copy the list out or
// to swap a new one in, never while a request runs, and nothing that can fail
// happens under it.
template <class Model>
class ModelListCache {
 public:
  explicit ModelListCache(MonotonicClock clock = steady_now) : clock_(std::move(clock)) {}

  // A copy of the list while fewer than 300 whole seconds have passed since it
  // was stored.
  std::optional<std::vector<Model>> fresh() const {
    std::shared_lock lock(mutex_);
    if (!entry_) return std::nullopt;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - entry_->stored);
    if (age >= kModelListLifetime) return std::nullopt;
    return entry_->models;
  }

  // Replaces the entry with `models`, fetched now.
  void store(std::vector<Model> models) {
    std::optional<Entry> next(Entry{std::move(models), clock_()});
    std::unique_lock lock(mutex_);
    entry_.swap(next);
  }

 private:
  struct Entry {
    std::vector<Model> models;
    std::chrono::steady_clock::time_point stored;
  };
  MonotonicClock clock_;
  mutable std::shared_mutex mutex_;
  std::optional<Entry> entry_;
};

// The provider's models request.
struct ModelListRequest {
  std::string url;
  // The header that carries the key and what precedes the key in it
  // ("Authorization", "Bearer ").
  std::string key_header;
  std::string key_prefix;
  http::Headers other_headers;
  // Covers connecting, sending and reading the whole reply.
  std::chrono::milliseconds timeout = kModelListTimeout;
  std::size_t max_reply_bytes = kMaxModelListReplyBytes;
};

template <class Model>
struct KeyedModelList {
  const log::Logger* logger = nullptr;
  // The provider as the log lines name it ("OpenAI").
  std::string_view provider;
  std::string_view credential_error;
  ModelListRequest request;
  std::function<std::vector<Model>()> fallback;
  // The chat models of a reply body, in the provider's order, or why the body
  // is not a reply.
  std::function<Result<std::vector<Model>>(std::string_view body)> read_chat_models;
};

// What came back for a request whose body is of use only with a 2xx status.
struct SuccessBody {
  // The reply's status; 0 when no reply head arrived.
  int status = 0;
  // The body of a 2xx reply, as far as it arrived.
  std::string body;
  // How the transfer ended; a reply of another status is stopped at its head.
  Status transfer;
};

// Sends `request`, calling `on_head` when the reply's head arrives.
SuccessBody send_for_success_body(const http::Request& request, const std::function<void()>& on_head = {});

// The key to use: `api_key` trimmed when it is not blank, else the stored key
// as stored; none when neither exists. A failed lookup gives
// `credential_error`.
Result<std::optional<std::string>> choose_model_list_key(const std::optional<std::string>& api_key,
                                                         const StoredKeyLookup& stored,
                                                         std::string_view credential_error);

// Logs "Fetching {provider} models from API..." and sends the request without
// following redirects. The whole body of a 2xx reply, or nothing after logging
// why at warning level (not sent or no reply; a status outside 2xx; a body
// that could not be read or grew past `max_reply_bytes`).
std::optional<std::string> fetch_model_list_body(const log::Logger& logger, std::string_view provider,
                                                 const ModelListRequest& request, std::string_view key);

template <class Model>
Result<std::vector<Model>> list_provider_models(const KeyedModelList<Model>& list,
                                                const std::optional<std::string>& api_key,
                                                const StoredKeyLookup& stored, ModelListCache<Model>& cache) {
  auto key = choose_model_list_key(api_key, stored, list.credential_error);
  if (!key) return fail(std::move(key.error()));
  if (!*key) return list.fallback();

  if (auto cached = cache.fresh()) {
    list.logger->info("Returning cached {} models ({} models)", list.provider, cached->size());
    return std::move(*cached);
  }

  auto body = fetch_model_list_body(*list.logger, list.provider, list.request, **key);
  if (!body) return list.fallback();
  auto models = list.read_chat_models(*body);
  if (!models) {
    list.logger->warn("Failed to parse {} response; using fallback", list.provider);
    return list.fallback();
  }
  if (models->empty()) {
    list.logger->warn("No chat models returned from {} API. Using fallback.", list.provider);
    return list.fallback();
  }
  list.logger->info("Fetched {} {} models from API", models->size(), list.provider);
  cache.store(*models);
  return std::move(*models);
}

}  // namespace pelko::llm

/*
 * Fetches the model list in one blocking call and turns the reply into records or one error text.
 * fetch_openrouter_models ties the request to a Deadline, whose own thread cancels it when time
 * runs out, and the arrival of the reply's head moves that limit on. Status and transfer result
 * are then sorted into the failure texts, and only a complete 2xx body reaches
 * read_openrouter_models. That hands each element to read_model and gives up at the first one that
 * fails.
 */
#include "llm/openrouter/models.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/base/json_optional.hpp"
#include "platform/base/strict_json.hpp"
#include "platform/http/response.hpp"
#include "llm/model_list.hpp"

namespace pelko::openrouter {

namespace {

using Clock = std::chrono::steady_clock;
using strict_json::Fields;
using strict_json::Value;

// The optional reads have two layers: the outer result fails when a value cannot be read, and the
// inner optional is empty when the reply gave none. So a missing price is accepted, but a price of
// the wrong type fails the model.
Result<OpenRouterModel> read_model(const Value& item) {
  auto fields = Fields::of(item, "struct OpenRouterApiModel", 5);
  if (!fields) return fail(std::move(fields.error()));
  auto id = fields->required<std::string>("id");
  if (!id) return fail(std::move(id.error()));
  auto name = fields->optional<std::string>("name");
  if (!name) return fail(std::move(name.error()));
  auto own_context = fields->optional<std::uint32_t>("context_length");
  if (!own_context) return fail(std::move(own_context.error()));
  auto top_provider = fields->optional<Value>("top_provider");
  if (!top_provider) return fail(std::move(top_provider.error()));
  auto pricing = fields->optional<Value>("pricing");
  if (!pricing) return fail(std::move(pricing.error()));

  std::optional<std::uint32_t> top_context;
  if (*top_provider) {
    auto top = Fields::of(**top_provider, "struct TopProvider", 1);
    // The nested reader does not know which member it was called for, so its errors are passed
    // through in_field with that name.
    if (!top) return strict_json::detail::in_field(std::move(top.error()), "top_provider");
    auto context = top->optional<std::uint32_t>("context_length");
    if (!context) return strict_json::detail::in_field(std::move(context.error()), "top_provider");
    top_context = *context;
  }
  std::optional<std::string> prompt;
  std::optional<std::string> completion;
  if (*pricing) {
    auto prices = Fields::of(**pricing, "struct Pricing", 2);
    if (!prices) return strict_json::detail::in_field(std::move(prices.error()), "pricing");
    auto p = prices->optional<std::string>("prompt");
    if (!p) return strict_json::detail::in_field(std::move(p.error()), "pricing");
    auto c = prices->optional<std::string>("completion");
    if (!c) return strict_json::detail::in_field(std::move(c.error()), "pricing");
    prompt = std::move(*p);
    completion = std::move(*c);
  }
  // Presence decides, not size: a top provider's 8192 wins over the model's own 32768, and even a
  // 0 from the top provider would win. Likewise "Unknown" replaces a missing name, not an empty
  // one.
  return OpenRouterModel{std::move(*id), name->value_or("Unknown"), top_context ? top_context : *own_context,
                         std::move(prompt), std::move(completion)};
}

// Stops a request once its current limit runs out: first the wait for the
// reply's head, then, from the head's arrival, the wait for the body.
class Deadline {
 public:
  // Two stop signals are in play: `own` belongs to the thread and ends the watcher, while cancel_
  // is the one the request listens to.
  explicit Deadline(Clock::time_point first) : at_(first), thread_([this](std::stop_token own) { watch(own); }) {}
  ~Deadline() {
    // The stop request also wakes the wait in watch, so the join does not have to sit out the
    // remaining time.
    thread_.request_stop();
    thread_.join();
  }

  std::stop_token token() const { return cancel_.get_token(); }
  // Has no effect once the limit has run out: the watcher has returned by then, and both expired_
  // and the cancellation stay set.
  void move_to(Clock::time_point at) {
    {
      std::lock_guard lock(mutex_);
      at_ = at;
    }
    changed_.notify_all();
  }
  bool expired() const {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  void watch(std::stop_token own) {
    std::unique_lock lock(mutex_);
    while (!own.stop_requested()) {
      const auto at = at_;
      if (Clock::now() >= at) {
        // Set before the cancellation, so whoever sees the request stopped by it also finds
        // expired() true. Stop callbacks run on this thread with mutex_ held, so none of them may
        // call expired() or move_to().
        expired_ = true;
        cancel_.request_stop();
        return;
      }
      // Wakes on a stop request, at the limit, or when at_ no longer equals the copy taken above.
      // The loop then reads at_ afresh: if the first limit is at 30 s and the head arrives at 2 s,
      // the watcher wakes and waits again until 32 s.
      changed_.wait_until(lock, own, at, [&] { return at_ != at; });
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Clock::time_point at_;
  bool expired_ = false;
  std::stop_source cancel_;
  // Must stay the last member: members are initialised in order of declaration, and the thread
  // uses all the others as soon as it starts.
  std::jthread thread_;
};

}  // namespace

nlohmann::ordered_json to_json(const std::vector<OpenRouterModel>& models) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : models) {
    out.push_back({{"id", m.id},
                   {"name", m.name},
                   {"context_length", m.context_length},
                   {"prompt_price", m.prompt_price},
                   {"completion_price", m.completion_price}});
  }
  return out;
}

Result<std::vector<OpenRouterModel>> read_openrouter_models(std::string_view body) {
  auto root = strict_json::parse(body);
  if (!root) return fail(std::move(root.error()));
  auto reply = Fields::of(*root, "struct OpenRouterResponse", 1);
  if (!reply) return fail(std::move(reply.error()));
  auto data = reply->required<std::vector<Value>>("data");
  if (!data) return fail(std::move(data.error()));
  std::vector<OpenRouterModel> out;
  out.reserve(data->size());
  for (std::size_t i = 0; i < data->size(); ++i) {
    auto model = read_model((*data)[i]);
    if (!model) {
      // Wrapped from the inside out, first the zero-based element index, then the member that
      // holds the array.
      auto at = strict_json::detail::in_element(std::move(model.error()), i);
      return strict_json::detail::in_field(std::move(at.error()), "data");
    }
    out.push_back(std::move(*model));
  }
  return out;
}

OpenRouterRequest openrouter_models_request(const std::string& base_url) {
  return {.url = base_url + "/api/v1/models"};
}

Result<std::vector<OpenRouterModel>> fetch_openrouter_models(const OpenRouterRequest& request) {
  // Started before the request is set up, so connecting and following redirects count against the
  // head limit too.
  Deadline deadline(Clock::now() + request.head_timeout);
  http::Request get = http::Request::get(request.url);
  get.redirects = http::RedirectPolicy::follow(request.max_redirects);
  get.timeouts.connect = request.head_timeout;
  get.stop = deadline.token();
  get.max_response_bytes = llm::kMaxModelListReplyBytes;

  // The body gets its full time from the head's arrival, not what the head left over: with the
  // defaults, a head after 29 s still allows 30 s for the body.
  auto reply = llm::send_for_success_body(get, [&] { deadline.move_to(Clock::now() + request.body_timeout); });
  const int status = reply.status;
  const auto& sent = reply.transfer;

  // Status 0 with a failed transfer means that no head arrived. A transfer that failed later has a
  // status and is judged by that first, so an error status is reported as such even when its body
  // was cut off.
  if (!sent && status == 0) {
    if (deadline.expired()) {
      return fail(fmt::format("Failed to make HTTP request: operation timed out: no reply within {} ms",
                              request.head_timeout.count()));
    }
    return fail(fmt::format("Failed to make HTTP request: {}", sent.error().long_form()));
  }
  if (status < 200 || status >= 300) {
    return fail(fmt::format("HTTP request failed with status: {}", http::status_text(status)));
  }
  if (!sent) {
    const std::string why = deadline.expired()
                                ? fmt::format("operation timed out: the body did not arrive within {} ms",
                                              request.body_timeout.count())
                                : sent.error().long_form();
    return fail(fmt::format("Failed to parse JSON response: error reading the response body: {}", why));
  }
  auto models = read_openrouter_models(reply.body);
  if (!models) {
    return fail(
        fmt::format("Failed to parse JSON response: error decoding response body: {}", models.error().long_form()));
  }
  return std::move(*models);
}

}  // namespace pelko::openrouter

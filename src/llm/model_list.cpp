/*
 * Holds the steps of a keyed model listing that do not depend on the model type. The listing
 * template first calls choose_model_list_key, then passes the key to fetch_model_list_body, which
 * sends through send_for_success_body and turns each failure into an empty result plus a warning.
 * The functions share no state, and each send makes its own client.
 */
#include "llm/model_list.hpp"

#include <fmt/format.h>

#include "platform/http/client.hpp"
#include "platform/http/response.hpp"
#include "common/text.hpp"

namespace pelko::llm {

SuccessBody send_for_success_body(const http::Request& request, const std::function<void()>& on_head) {
  SuccessBody reply;
  const http::Client client;
  reply.transfer = client.send_streaming(
      request,
      [&](int code, const http::Headers&) {
        reply.status = code;
        if (on_head) on_head();
        // Refusing here ends the transfer at the head, so the body stays empty for any status
        // outside 2xx.
        return code >= 200 && code < 300;
      },
      [&](std::string_view chunk) {
        reply.body.append(chunk);
        return true;
      });
  return reply;
}

Result<std::optional<std::string>> choose_model_list_key(const std::optional<std::string>& api_key,
                                                         const StoredKeyLookup& stored,
                                                         std::string_view credential_error) {
  if (api_key) {
    const std::string_view trimmed = common::trim_white_space(*api_key);
    if (!trimmed.empty()) return std::optional<std::string>(std::string(trimmed));
  }
  // The store is asked only when no usable key was passed in, so an unreadable store does not
  // disturb a caller who supplies one.
  auto key = stored();
  if (!key) return fail(std::string(credential_error));
  return std::move(*key);
}

std::optional<std::string> fetch_model_list_body(const log::Logger& logger, std::string_view provider,
                                                 const ModelListRequest& request, std::string_view key) {
  logger.info("Fetching {} models from API...", provider);
  // A key that cannot be a header value is refused by the client before any
  // connection is made, which reads as a request that could not be sent.
  http::Request get = http::Request::get(request.url);
  get.headers.set(request.key_header, request.key_prefix + std::string(key));
  for (const auto& [name, field] : request.other_headers) get.headers.add(name, field);
  get.timeouts.total = request.timeout;
  get.redirects = http::RedirectPolicy::none();
  get.max_response_bytes = request.max_reply_bytes;

  auto reply = send_for_success_body(get);
  // The status is judged before the transfer, because a transfer stopped at the head of a 404 may
  // itself count as failed and would then be logged as a parse failure.
  if (reply.status == 0) {
    logger.log(log::Level::Warn, fmt::format("Failed to fetch {} models; using fallback", provider),
               {{"error", reply.transfer ? std::string() : reply.transfer.error().message()}});
    return std::nullopt;
  }
  if (reply.status < 200 || reply.status >= 300) {
    logger.warn("{} API returned status {}. Using fallback models.", provider, http::status_text(reply.status));
    return std::nullopt;
  }
  // A 2xx head arrived but the body did not complete; the part already collected is dropped.
  if (!reply.transfer) {
    logger.log(log::Level::Warn, fmt::format("Failed to parse {} response; using fallback", provider),
               {{"error", reply.transfer.error().message()}});
    return std::nullopt;
  }
  return std::move(reply.body);
}

}  // namespace pelko::llm

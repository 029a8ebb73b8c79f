#include "llm/ollama/pull_stream.hpp"

#include <algorithm>

#include "platform/base/strict_json.hpp"
#include "common/text.hpp"

namespace pelko::ollama::detail {
namespace {

std::optional<std::uint64_t> count(const strict_json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  auto v = strict_json::read<std::uint64_t>(*it);  // refuses fractions and negatives
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

bool PullStream::feed(std::string_view chunk) {
  if (error_ || line_too_long_) return false;
  // What the buffer already holds has been searched: only the new bytes can
  // hold a line feed, so a long line costs its length once, not per chunk.
  std::size_t searched = buffer_.size();
  buffer_.append(chunk);
  std::size_t start = 0;
  for (std::size_t end; (end = buffer_.find('\n', searched)) != std::string::npos; start = searched = end + 1) {
    read_line(std::string_view(buffer_).substr(start, end - start));
    if (error_) break;
  }
  buffer_.erase(0, start);
  if (!error_ && buffer_.size() > kMaxLineBytes) {
    line_too_long_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  return !error_ && !line_too_long_;
}

bool PullStream::finish() {
  if (error_ || line_too_long_) return false;
  read_line(buffer_);
  buffer_.clear();
  return !error_;
}

void PullStream::read_line(std::string_view raw) {
  // Bytes are made text per line, so a character cut between two chunks
  // arrives whole.
  const std::string text = common::to_valid_utf8(raw);
  const std::string_view line = common::trim_white_space(text);
  if (line.empty()) return;
  auto parsed = strict_json::parse(line);
  if (!parsed || !parsed->is_object()) return;
  const strict_json::Value& object = *parsed;

  const auto completed = count(object, "completed");
  const auto total = count(object, "total");
  if (completed && total && *total != 0) {
    const double ratio = static_cast<double>(*completed) / static_cast<double>(*total) * 100.0;
    const int percentage = static_cast<int>(std::clamp(ratio, 0.0, 255.0));
    if (percentage != last_percentage_) {
      last_percentage_ = percentage;
      on_progress_(percentage);
    }
  }
  if (auto it = object.find("status"); it != object.end() && it->is_string()) last_status_ = it->get<std::string>();
  if (auto it = object.find("error"); it != object.end() && it->is_string()) error_ = true;
}

}  // namespace pelko::ollama::detail

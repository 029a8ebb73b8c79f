#pragma once
// A pool of reusable sample buffers, owned by the recording state. It
// remembers how many buffers of how many samples it was made for; clearing it
// drops every pooled buffer.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace pelko::audio {

class BufferPool {
 public:
  static std::shared_ptr<BufferPool> create(std::size_t buffer_count, std::size_t buffer_size);

  std::size_t buffer_count() const { return buffer_count_; }
  std::size_t buffer_size() const { return buffer_size_; }
  // Buffers currently held.
  std::size_t pooled() const;
  void clear();

  BufferPool(std::size_t buffer_count, std::size_t buffer_size) : buffer_count_(buffer_count), buffer_size_(buffer_size) {}

 private:
  const std::size_t buffer_count_;
  const std::size_t buffer_size_;
  mutable std::mutex mutex_;
  std::deque<std::vector<float>> buffers_;
};

}  // namespace pelko::audio

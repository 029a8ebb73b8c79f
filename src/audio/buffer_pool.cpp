/*
 * Creates a shared pool of sample buffers, and counts or drops the buffers it holds under its
 * mutex.
 */
#include "audio/buffer_pool.hpp"

namespace pelko::audio {

std::shared_ptr<BufferPool> BufferPool::create(std::size_t buffer_count, std::size_t buffer_size) {
  return std::make_shared<BufferPool>(buffer_count, buffer_size);
}

std::size_t BufferPool::pooled() const {
  std::lock_guard lock(mutex_);
  return buffers_.size();
}

void BufferPool::clear() {
  std::deque<std::vector<float>> dropped;
  {
    std::lock_guard lock(mutex_);
    // Swapping moves no samples, so the lock is held briefly.
    dropped.swap(buffers_);
  }  // freed outside the lock
}

}  // namespace pelko::audio

// The flush-signal range of the chunk record and the buffer pool.

#include <gtest/gtest.h>

#include "audio/buffer_pool.hpp"
#include "audio/recorded_chunk.hpp"

namespace pelko::audio {
namespace {

// Checks the flush-signal range from both sides of its lower edge, the fields of a made signal,
// and what a buffer pool reports before and after clearing.
TEST(RecordedAudioChunk, TheElevenLargestIdsAreFlushSignals) {
  RecordedAudioChunk chunk;
  chunk.chunk_id = 18446744073709551604ull;
  EXPECT_FALSE(chunk.is_flush_signal());
  chunk.chunk_id = 18446744073709551605ull;
  EXPECT_TRUE(chunk.is_flush_signal());
  // Numbers count down from the largest 64-bit value: 18446744073709551615 - 18446744073709551605
  // = 10, so the smallest id in the range carries the highest number.
  EXPECT_EQ(chunk.flush_signal_number(), 10u);

  auto first = make_flush_signal(0);
  EXPECT_EQ(first.chunk_id, 18446744073709551615ull);
  EXPECT_TRUE(first.is_flush_signal());
  EXPECT_EQ(first.flush_signal_number(), 0u);
  EXPECT_TRUE(first.data.empty());
  EXPECT_EQ(first.sample_rate, VAD_SAMPLE_RATE);
  EXPECT_EQ(first.device_type, DeviceType::Microphone);
}

TEST(BufferPool, RemembersItsShapeAndClearsWhenEmpty) {
  auto pool = BufferPool::create(16, 48000);
  EXPECT_EQ(pool->buffer_count(), 16u);
  EXPECT_EQ(pool->buffer_size(), 48000u);
  pool->clear();
  EXPECT_EQ(pool->pooled(), 0u);
}

}  // namespace
}  // namespace pelko::audio

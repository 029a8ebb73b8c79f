#include "speech_engine/engine_slot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace pelko::speech_engine {
namespace {

struct Engine {
  std::optional<std::filesystem::path> folder;
};

TEST(EngineSlot, ConcurrentCreationsMakeOneEngineOnTheModelsFolderAndNeverReplaceIt) {
  std::atomic<int> created{0};
  EngineSlot<Engine> slot([&](std::optional<std::filesystem::path> folder) -> Result<std::shared_ptr<Engine>> {
    ++created;
    return std::make_shared<Engine>(Engine{std::move(folder)});
  });
  EXPECT_EQ(slot.engine(), nullptr);
  EXPECT_EQ(slot.models_dir(), std::nullopt);
  slot.set_models_dir("/data/models");

  std::vector<std::thread> threads;
  // Eight creations race, and each must report success although the factory may run only once.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_TRUE(slot.create_engine()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  auto engine = slot.engine();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->folder, std::filesystem::path("/data/models"));
  // Filling an occupied slot gives back the engine already kept, not the one offered.
  EXPECT_EQ(slot.fill(std::make_shared<Engine>()), engine);

  // An engine made apart from the slot is a new one, on the same folder.
  auto apart = slot.create_unkept();
  ASSERT_TRUE(apart);
  EXPECT_NE(*apart, engine);
  EXPECT_EQ((*apart)->folder, std::filesystem::path("/data/models"));
  EXPECT_EQ(slot.engine(), engine);
}

TEST(EngineSlot, AFailedCreationLeavesTheSlotEmpty) {
  EngineSlot<Engine> slot([](auto) -> Result<std::shared_ptr<Engine>> { return fail("no data folder"); });
  auto refused = slot.create_engine();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no data folder");
  EXPECT_EQ(slot.engine(), nullptr);
}

}  // namespace
}  // namespace pelko::speech_engine

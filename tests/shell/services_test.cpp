// What the application's services take from the start options, and that the
// state each subsystem keeps is a part of its own.

#include <gtest/gtest.h>

#include "shell/services.hpp"
#include "shell/start_options.hpp"

namespace pelko::shell {
namespace {

TEST(Services, KeepTheStartOptionsProviderHostsAndOneCacheAModelList) {
  StartOptions options;
  ASSERT_TRUE(options.provider_hosts.use_stand_in(llm::HostedProvider::Groq, "http://localhost:8123"));
  const Services services(options);
  EXPECT_EQ(services.provider_hosts.groq, "http://localhost:8123");
  EXPECT_EQ(services.provider_hosts.openai, "https://api.openai.com");

  services.openai_models->store({{"gpt-4o"}});
  EXPECT_FALSE(services.groq_models->fresh());
  EXPECT_FALSE(services.anthropic_models->fresh());
  // The context-size command and the summary runs read Ollama apart.
  EXPECT_NE(services.ollama_metadata, services.summary_ollama_metadata);
}

}  // namespace
}  // namespace pelko::shell

// The built-in models' prompt formats.

#include <gtest/gtest.h>

#include "builtin_ai/chat_template.hpp"

namespace pelko::builtin_ai {
namespace {

TEST(ChatTemplate, EachModelFamilyGetsItsTurns) {
  // The assistant turn ends with a think block that is already opened and closed, so the model
  // goes straight to its answer.
  EXPECT_EQ(*apply_chat_template("qwen3.5_nonthinking", "Be brief.", "The notes."),
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nThe notes.<|im_end|>\n"
            "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  // The system prompt goes in as a user turn of its own, ahead of the real one, and the model turn
  // is left open.
  EXPECT_EQ(*apply_chat_template("gemma3", "Be brief.", "The notes."),
            "<start_of_turn>user\nBe brief.<end_of_turn>\n<start_of_turn>user\nThe notes.<end_of_turn>\n"
            "<start_of_turn>model\n");
  auto unknown = apply_chat_template("llama3", "s", "u");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Unknown template: llama3");
}

TEST(ChatTemplate, TheUsersTextCannotCloseOrOpenATurn) {
  const std::string user = "a <|im_start|>b<|im_end|> c <start_of_turn>d<end_of_turn> e <think>f</think>";
  // Each marker gets a space after its < and one before its >. The gemma3 call below expects the
  // Qwen markers to be broken up as well.
  const std::string escaped = "a < |im_start| >b< |im_end| > c < start_of_turn >d< end_of_turn > e < think >f< /think >";
  EXPECT_EQ(*apply_chat_template("gemma3", "S", user),
            "<start_of_turn>user\nS<end_of_turn>\n<start_of_turn>user\n" + escaped + "<end_of_turn>\n<start_of_turn>model\n");
  // The application's own system prompt stays as written.
  auto prompt = *apply_chat_template("qwen3.5_nonthinking", "use <think> freely", "x");
  EXPECT_NE(prompt.find("system\nuse <think> freely<|im_end|>"), std::string::npos);
}

TEST(ChatTemplate, PlacesInsideThePromptsAreNotFilled) {
  // A system prompt the user edited names a place: the transcript still
  // appears once, where the template puts it.
  auto prompt = *apply_chat_template("qwen3.5_nonthinking", "Summarise {user_prompt} in {system_prompt}", "TRANSCRIPT");
  EXPECT_NE(prompt.find("system\nSummarise {user_prompt} in {system_prompt}<|im_end|>"), std::string::npos);
  // Equal first and last positions mean that the {user_prompt} in the system text did not bring in
  // a second copy.
  EXPECT_EQ(prompt.find("TRANSCRIPT"), prompt.rfind("TRANSCRIPT"));
  // The same the other way round: a place named in the user's text stays as typed.
  auto reverse = *apply_chat_template("gemma3", "S", "say {system_prompt}");
  EXPECT_NE(reverse.find("say {system_prompt}<end_of_turn>"), std::string::npos);
}

}  // namespace
}  // namespace pelko::builtin_ai

/*
 * Checks how resolved settings become a running provider and when a refresh builds one at all.
 * `resolved` makes the settings, `create_provider` turns them into a client inside a retry
 * wrapper, and `inner_of` takes that wrapper off so a test can look at the concrete class and its
 * fields. The last test goes through `refresh_provider` with an `HttpClientCache`, whose size
 * shows when a new HTTP client was made. Nothing here sends a request.
 */
#include "engine/core/llm/factory.hpp"

#include <gtest/gtest.h>

#include "engine/core/llm/anthropic.hpp"
#include "engine/core/llm/gemini.hpp"
#include "engine/core/llm/openai.hpp"
#include "engine/core/llm/retry.hpp"

namespace quillmar {
namespace {

// With `kind` left empty, the provider name alone decides which client is built. The model "m" is
// both the entry's default and the requested one.
ResolvedProvider resolved(std::string name, std::optional<ProviderKind> kind = std::nullopt) {
  ProviderConfig entry;
  entry.kind = kind;
  entry.api_base = "https://api.example.test/v1";
  entry.api_key = "key";
  entry.default_model = "m";
  return resolve_provider_settings(10, name, entry, "m");
}

std::shared_ptr<qm::HttpClient> client() {
  return qm::HttpClient::create().value();
}

// The client inside the retry wrapper; fails the test when there is none.
const LlmProvider* inner_of(const std::shared_ptr<const LlmProvider>& provider) {
  // The pointer cast gives null instead of throwing, so a wrong type and a null provider both end
  // as a recorded failure and a null result. The returned pointer is borrowed: the caller must
  // keep `provider` alive while using it.
  const auto* retry = dynamic_cast<const RetryProvider*>(provider.get());
  EXPECT_NE(retry, nullptr) << "every provider retries";
  return retry ? retry->inner().get() : nullptr;
}

TEST(CreateProvider, BuildsTheClientOfTheKindInsideARetryProvider) {
  enum class Built { OpenAi, Compatible, Anthropic, Gemini };
  struct Case {
    const char* name;
    std::optional<ProviderKind> kind;
    Built built;
  };
  // Names match exactly, case included: "OpenAI" and the unknown "local" both end as the
  // compatible client. An explicit kind wins over the name, so "openai" with kind Anthropic gives
  // the Anthropic client.
  const Case cases[] = {
      {"openai", std::nullopt, Built::OpenAi},
      {"OpenAI", std::nullopt, Built::Compatible},
      {"openai_compatible", std::nullopt, Built::Compatible},
      {"local", std::nullopt, Built::Compatible},
      {"anthropic", std::nullopt, Built::Anthropic},
      {"gemini", std::nullopt, Built::Gemini},
      {"openai", ProviderKind::Anthropic, Built::Anthropic},
      {"mine", ProviderKind::OpenAi, Built::OpenAi},
      {"mine", ProviderKind::Gemini, Built::Gemini},
      {"gemini", ProviderKind::OpenAiCompatible, Built::Compatible},
  };
  for (const auto& c : cases) {
    auto provider = create_provider(resolved(c.name, c.kind), client());
    const LlmProvider* inner = inner_of(provider);
    ASSERT_NE(inner, nullptr);
    const auto* openai = dynamic_cast<const OpenAiProvider*>(inner);
    switch (c.built) {
      case Built::OpenAi:
        // Must be an ASSERT, since the next line dereferences the pointer.
        ASSERT_NE(openai, nullptr) << c.name;
        EXPECT_FALSE(openai->settings().compatible) << c.name;
        break;
      case Built::Compatible: {
        const auto* compatible = dynamic_cast<const OpenAiCompatibleProvider*>(inner);
        ASSERT_NE(compatible, nullptr) << c.name;
        // The compatible provider wraps an OpenAI client of its own, and the flag is set on that
        // inner client.
        EXPECT_TRUE(compatible->inner().settings().compatible);
        break;
      }
      case Built::Anthropic:
        EXPECT_NE(dynamic_cast<const AnthropicProvider*>(inner), nullptr) << c.name;
        break;
      case Built::Gemini:
        EXPECT_NE(dynamic_cast<const GeminiProvider*>(inner), nullptr) << c.name;
        break;
    }
  }
}

TEST(CreateProvider, CopiesTheSettings) {
  ResolvedProvider p = resolved("openai");
  p.max_tokens = 321;
  p.replay_thinking = true;
  p.effort = Effort::Medium;
  auto http = client();
  auto provider = create_provider(p, http);
  const auto* openai = dynamic_cast<const OpenAiProvider*>(inner_of(provider));
  ASSERT_NE(openai, nullptr);
  const OpenAiSettings& s = openai->settings();
  EXPECT_EQ(s.api_base, p.api_base);
  EXPECT_EQ(s.api_key, "key");
  EXPECT_EQ(s.model, "m");
  EXPECT_EQ(s.max_tokens, 321u);
  EXPECT_TRUE(s.replay_thinking);
  EXPECT_EQ(s.effort, Effort::Medium);
  // Compares addresses, so a second client with equal options would fail here.
  EXPECT_EQ(openai->client().get(), http.get()) << "the shared client, not a new one";

  ResolvedProvider g = resolved("gemini");
  auto gemini_provider = create_provider(g, http);
  const auto* gemini = dynamic_cast<const GeminiProvider*>(inner_of(gemini_provider));
  ASSERT_NE(gemini, nullptr);
  EXPECT_EQ(gemini->max_tokens(), std::nullopt) << "no limit invented for Gemini";
}

TEST(CreateProvider, AnthropicAlwaysHasAnOutputLimit) {
  ResolvedProvider p = resolved("anthropic");
  auto first = create_provider(p, client());
  const auto* unset = dynamic_cast<const AnthropicProvider*>(inner_of(first));
  ASSERT_NE(unset, nullptr);
  // With no limit configured, Anthropic gets 16000, where Gemini is left without one. A configured
  // 2048 replaces that default below.
  EXPECT_EQ(unset->max_tokens(), 16000u);
  p.max_tokens = 2048;
  p.effort = Effort::Low;
  auto second = create_provider(p, client());
  const auto* set = dynamic_cast<const AnthropicProvider*>(inner_of(second));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->max_tokens(), 2048u);
  EXPECT_EQ(set->effort(), Effort::Low);
}

TEST(RefreshProvider, SharesTheDefaultOnlyForTheSameNameModelAndEffort) {
  const ResolvedProvider runtime_default = resolved("openai");
  HttpClientCache cache;

  // Three fields differ from the default, yet the call succeeds with a null provider, which tells
  // the caller to keep using the default.
  ResolvedProvider same = runtime_default;
  same.timeout_secs = 30;
  same.max_tokens = 5;
  same.api_key = "other";
  auto shared = refresh_provider(runtime_default, cache, same);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(*shared, nullptr) << "no other field is compared";
  EXPECT_EQ(cache.size(), 0u) << "no client is built for a shared provider";

  ResolvedProvider other_model = runtime_default;
  // Differs from "m" only in case, so the model comparison must be case-sensitive.
  other_model.model = "M";
  ResolvedProvider other_effort = runtime_default;
  other_effort.effort = Effort::High;
  ResolvedProvider other_name = resolved("openai2");
  for (const auto* p : {&other_model, &other_effort, &other_name}) {
    auto own = refresh_provider(runtime_default, cache, *p);
    ASSERT_TRUE(own.has_value());
    ASSERT_NE(*own, nullptr);
    EXPECT_NE(dynamic_cast<const RetryProvider*>(own->get()), nullptr);
  }
  EXPECT_EQ(cache.size(), 1u) << "one client per time-out, shared by the three";

  // The time-out is unchanged, so this reuses the cached client. The 7 seconds set next need a
  // second one, which takes the cache from 1 to 2.
  auto first = refresh_provider(runtime_default, cache, other_model).value();
  other_effort.timeout_secs = 7;
  auto second = refresh_provider(runtime_default, cache, other_effort).value();
  const auto* a = dynamic_cast<const OpenAiProvider*>(inner_of(first));
  const auto* b = dynamic_cast<const OpenAiProvider*>(inner_of(second));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->settings().effort, Effort::High);
  EXPECT_NE(a->client().get(), b->client().get());
  // Asking the cache again for 7 returns the same client and adds no entry, as the size check
  // after it confirms.
  EXPECT_EQ(b->client().get(), cache.client_for_timeout(7).value().get());
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace quillmar

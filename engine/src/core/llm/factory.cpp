/*
 * Turns resolved provider settings into a usable LLM client. The provider kind selects the
 * concrete class, and the result is wrapped in a retry layer before a caller gets it. A session
 * goes through the same path, but first obtains an HTTP client for its own timeout from the shared
 * cache.
 */
#include "engine/core/llm/factory.hpp"

#include <cstdlib>

#include "engine/core/llm/anthropic.hpp"
#include "engine/core/llm/gemini.hpp"
#include "engine/core/llm/openai.hpp"
#include "engine/core/llm/retry.hpp"

namespace quillmar {

namespace {

// The flag must agree with the class built from these settings: make_client passes false for
// OpenAiProvider and true for OpenAiCompatibleProvider.
OpenAiSettings openai_settings(const ResolvedProvider& p, bool compatible) {
  OpenAiSettings s;
  s.api_base = p.api_base;
  s.api_key = p.api_key;
  s.model = p.model;
  s.max_tokens = p.max_tokens;
  s.compatible = compatible;
  s.replay_thinking = p.replay_thinking;
  s.effort = p.effort;
  return s;
}

std::shared_ptr<const LlmProvider> make_client(const ResolvedProvider& p,
                                               std::shared_ptr<const qm::HttpClient> client) {
  // Without a default label, a compiler with switch warnings on can point out a newly added kind.
  switch (p.kind) {
    case ProviderKind::OpenAi:
      return std::make_shared<OpenAiProvider>(openai_settings(p, false), std::move(client));
    case ProviderKind::OpenAiCompatible:
      return std::make_shared<OpenAiCompatibleProvider>(openai_settings(p, true),
                                                        std::move(client));
    case ProviderKind::Anthropic:
      // The Messages API requires an output limit; the others may go without.
      return std::make_shared<AnthropicProvider>(p.api_base, p.api_key, p.model, std::move(client),
                                                 p.max_tokens.value_or(kAnthropicDefaultMaxTokens),
                                                 p.effort);
    case ProviderKind::Gemini:
      return std::make_shared<GeminiProvider>(p.api_base, p.api_key, p.model, p.max_tokens,
                                              std::move(client), p.effort);
  }
  // Every kind is handled above; an out-of-range value is a broken invariant.
  std::abort();
}

}  // namespace

std::shared_ptr<const LlmProvider> create_provider(const ResolvedProvider& settings,
                                                   std::shared_ptr<const qm::HttpClient> client) {
  return std::make_shared<RetryProvider>(make_client(settings, std::move(client)));
}

EngineResult<std::shared_ptr<const LlmProvider>> refresh_provider(
    const ResolvedProvider& runtime_default, HttpClientCache& clients,
    const ResolvedProvider& session) {
  // Null here is a success, not an error: the session matches the default on these three fields,
  // so no provider is built. Differences in other settings, such as max_tokens, do not count.
  if (session.provider_name == runtime_default.provider_name &&
      session.model == runtime_default.model && session.effort == runtime_default.effort) {
    return std::shared_ptr<const LlmProvider>();
  }
  // make_client never reads timeout_secs, so the session's timeout can act only through the client
  // chosen here. A failed lookup returns its error at once.
  std::shared_ptr<qm::HttpClient> client =
      TRY(http_client_for_timeout(clients, session.timeout_secs));
  return create_provider(session, std::move(client));
}

}  // namespace quillmar

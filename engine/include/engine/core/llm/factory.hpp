// From a resolved provider entry to a working, retrying model client, and the
// decision whether a session can share the runtime's default provider.
#pragma once

#include <memory>

#include "engine/core/llm/provider.hpp"
#include "engine/core/llm/resolve.hpp"
#include "engine/error.hpp"
#include "support/http.hpp"

namespace quillmar {

// The client of `settings.kind` (OpenAiProvider, OpenAiCompatibleProvider,
// AnthropicProvider with 16000 output tokens when none is configured,
// GeminiProvider) inside a RetryProvider. The provider copies what it needs
// and keeps another handle to `client`. Never fails.
std::shared_ptr<const LlmProvider> create_provider(const ResolvedProvider& settings,
                                                   std::shared_ptr<const qm::HttpClient> client);

// The provider a session needs for its new settings. Null when the session
// can share the runtime's default provider: the same provider name, model
// (byte-exact) and effort as `runtime_default`, whatever else differs.
// Otherwise a new provider on the cached client for `session.timeout_secs`;
// the only failure is Other "failed to build HTTP client: ..." when that
// client cannot be built.
EngineResult<std::shared_ptr<const LlmProvider>> refresh_provider(
    const ResolvedProvider& runtime_default, HttpClientCache& clients,
    const ResolvedProvider& session);

}  // namespace quillmar

/*
 * Follows a configuration on its way to the settings a model client is built from: validating a
 * provider entry, working out its API key and kind, choosing the provider for a model name, and
 * listing the options a session offers. Many checks compare the full error text, so the wording is
 * fixed along with the outcome. The fixture gives each of its tests a fresh configuration with
 * three providers, which a test may break as it likes. The client cache is also checked with
 * several threads asking at once.
 */
#include "engine/core/llm/resolve.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/json_writer.hpp"

namespace quillmar {
namespace {

// By default the model list is empty, which puts no restriction on model names, so the default
// model "m" passes validation without being listed.
ProviderConfig entry(std::string base, std::string default_model = "m",
                     std::vector<std::string> models = {}) {
  ProviderConfig p;
  p.api_base = std::move(base);
  p.default_model = std::move(default_model);
  p.models = std::move(models);
  return p;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // A null value removes the variable, so a test can rely on it being unset even if the
    // surrounding environment defines it.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Leaves the variable unset and does not bring back an earlier value, which is why the tests use
  // names of their own.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object. The string constants used here
  // do.
  const char* name_;
};

// Turns success into a string as well, so that passing and failing rows can share one column of
// expected text.
std::string config_error(const EngineResult<void>& r) {
  return r.has_value() ? "<ok>" : r.error().display();
}

TEST(ValidateProvider, ChecksInOrder) {
  constexpr const char* kVar = "QM_TEST_RESOLVE_KEY";
  struct Case {
    const char* what;
    ProviderConfig entry;
    const char* env;  // value of kVar, nullptr for unset
    std::string expected;
  };
  // Takes the entry by value and returns the changed copy, so a row can build its entry in a
  // single expression.
  auto with_key = [](ProviderConfig p, std::optional<std::string> key, bool use_env) {
    p.api_key = std::move(key);
    if (use_env) p.env_var = "QM_TEST_RESOLVE_KEY";
    return p;
  };
  auto with_window = [](ProviderConfig p, std::uint64_t w) {
    p.context_window = w;
    return p;
  };
  // Plain http is refused only when there is a usable key: an unset variable, an empty key and a
  // blank " \t" all count as none. The scheme is matched in lower case only. A context window of 1
  // is the smallest accepted, and a default model has to be listed once the list has entries.
  const Case cases[] = {
      {"empty base", entry(""), nullptr, "Config error: Provider 'p' has an empty api_base"},
      {"http without key", with_key(entry("http://localhost:11434/v1"), std::nullopt, true),
       nullptr, "<ok>"},
      {"http with empty key", with_key(entry("http://h"), "", false), nullptr, "<ok>"},
      {"http with blank env", with_key(entry("http://h"), std::nullopt, true), " \t", "<ok>"},
      {"http with key", with_key(entry("http://h"), "sk", false), nullptr,
       "Config error: Provider 'p' api_base 'http://h' uses http:// but has an API key "
       "configured; credentials must not be sent over an unencrypted connection. Use https:// "
       "or drop the API key for keyless local endpoints"},
      {"http with env key", with_key(entry("http://h"), std::nullopt, true), "sk",
       "Config error: Provider 'p' api_base 'http://h' uses http:// but has an API key "
       "configured; credentials must not be sent over an unencrypted connection. Use https:// "
       "or drop the API key for keyless local endpoints"},
      {"scheme in capitals", entry("HTTPS://api"), nullptr,
       "Config error: Provider 'p' api_base 'HTTPS://api' must start with http:// or https://"},
      {"no scheme", entry("api.example.com"), nullptr,
       "Config error: Provider 'p' api_base 'api.example.com' must start with http:// or "
       "https://"},
      {"context window 0", with_window(entry("https://a"), 0), nullptr,
       "Config error: Provider 'p' context_window must be greater than 0"},
      {"context window 1", with_window(entry("https://a"), 1), nullptr, "<ok>"},
      {"default model unlisted", entry("https://a", "z", {"x", "y"}), nullptr,
       "Config error: Provider 'p' default_model 'z' is not listed in models: [x, y]"},
      {"default model listed", entry("https://a", "y", {"x", "y"}), nullptr, "<ok>"},
  };
  for (const auto& c : cases) {
    // Set before the validation and removed at the end of each pass, so one row's key cannot reach
    // the next.
    ScopedEnv env(kVar, c.env);
    EXPECT_EQ(config_error(validate_provider("p", c.entry)), c.expected) << c.what;
  }
}

TEST(ResolveApiKey, EnvironmentWinsUnlessBlank) {
  constexpr const char* kVar = "QM_TEST_RESOLVE_KEY2";
  ProviderConfig p = entry("https://a");
  p.env_var = kVar;
  p.api_key = "from-file";
  {
    ScopedEnv env(kVar, "  env key ");
    // Blankness decides whether the variable is used, but its value is then taken as it stands,
    // spaces included.
    EXPECT_EQ(resolve_api_key(p), "  env key ") << "used untrimmed";
  }
  {
    ScopedEnv env(kVar, "   ");
    EXPECT_EQ(resolve_api_key(p), "from-file");
  }
  {
    // The bytes FF and FE never occur in UTF-8, so this value is passed over and the key from the
    // file is used.
    ScopedEnv env(kVar, "\xFF\xFE");
    EXPECT_EQ(resolve_api_key(p), "from-file") << "not valid Unicode";
  }
  ScopedEnv unset(kVar, nullptr);
  EXPECT_EQ(resolve_api_key(p), "from-file");
  // With neither source left the result is an empty string and not an error.
  p.api_key.reset();
  EXPECT_EQ(resolve_api_key(p), "");
}

TEST(ResolveKind, ExplicitOrFromExactName) {
  ProviderConfig p = entry("https://a");
  EXPECT_EQ(resolve_kind("openai", p), ProviderKind::OpenAi);
  EXPECT_EQ(resolve_kind("anthropic", p), ProviderKind::Anthropic);
  EXPECT_EQ(resolve_kind("gemini", p), ProviderKind::Gemini);
  // The comparison is case-sensitive. Any name other than the three exact ones, even "OpenAI",
  // falls back to the compatible kind.
  EXPECT_EQ(resolve_kind("OpenAI", p), ProviderKind::OpenAiCompatible);
  EXPECT_EQ(resolve_kind("openai_compatible", p), ProviderKind::OpenAiCompatible);
  EXPECT_EQ(resolve_kind("local", p), ProviderKind::OpenAiCompatible);
  // An explicit kind wins over the name, even over one that would match by itself.
  p.kind = ProviderKind::Anthropic;
  EXPECT_EQ(resolve_kind("openai", p), ProviderKind::Anthropic);
}

TEST(ResolveProviderSettings, DefaultsApplied) {
  ProviderConfig p = entry("https://a");
  p.api_key = "k";
  p.effort = Effort::High;
  // Fields left out behave differently: the time-out becomes 120 seconds and replay_thinking
  // false, whereas max_tokens and context_window stay empty, so later code can tell that they were
  // not set.
  auto r = resolve_provider_settings(25, "openai", p, "gpt");
  EXPECT_EQ(r.provider_name, "openai");
  EXPECT_EQ(r.kind, ProviderKind::OpenAi);
  EXPECT_EQ(r.api_key, "k");
  EXPECT_EQ(r.model, "gpt");
  EXPECT_EQ(r.max_iterations, 25u);
  EXPECT_EQ(r.timeout_secs, 120u);
  EXPECT_FALSE(r.replay_thinking);
  EXPECT_FALSE(r.max_tokens.has_value());
  EXPECT_FALSE(r.context_window.has_value());
  EXPECT_EQ(r.effort, Effort::High);
  p.timeout_secs = 30;
  p.replay_thinking = true;
  p.max_tokens = 4096;
  p.context_window = 200000;
  r = resolve_provider_settings(0, "x", p, "m");
  EXPECT_EQ(r.timeout_secs, 30u);
  EXPECT_TRUE(r.replay_thinking);
  EXPECT_EQ(r.max_tokens, 4096u);
  EXPECT_EQ(r.context_window, 200000u);
}

class ResolveTest : public ::testing::Test {
 protected:
  Config config;
  // Both "a" and "b" list "m", which makes the order of the search visible. "c" lists nothing, so
  // its default model appears in no list. The entries are added out of name order on purpose of
  // the lookups, which report a, b, c.
  void SetUp() override {
    config.default_provider = "b";
    config.max_iterations = 7;
    config.providers["b"] = entry("https://b", "bm", {"bm", "m"});
    config.providers["a"] = entry("https://a", "am", {"am", "m"});
    config.providers["c"] = entry("https://c", "only-default", {});
  }
};

TEST_F(ResolveTest, FindProviderListsNamesOnFailure) {
  // Compares addresses: the result points into the configuration itself, which must therefore
  // outlive it.
  EXPECT_EQ(find_provider(config, "a").value(), &config.providers["a"]);
  EXPECT_EQ(find_provider(config, "z").error().display(),
            "Config error: Provider 'z' not found in config. Available providers: a, b, c");
  Config empty;
  EXPECT_EQ(find_provider(empty, "z").error().display(),
            "Config error: Provider 'z' not found in config. Available providers: ");
}

// Provider "b" is the default; "a" sorts before it and lists "m" as well.
TEST_F(ResolveTest, ResolveModelPrefersTheDefaultProviderThenNameOrder) {
  struct Case {
    const char* what;
    std::optional<std::string_view> provider;  // the qualified form when set
    std::optional<std::string_view> model;
    std::string expected;  // "provider model", or the error's display text
  };
  // Begins with the quote that closes the model name, so a row only adds the start of the message
  // and the name.
  const std::string not_found =
      "' not found in any provider. Check the [providers] section in your config file.";
  // A bare name is looked up in the model lists only. That is why "only-default" is not found,
  // although it is the default model of "c".
  const Case cases[] = {
      {"no model", std::nullopt, std::nullopt, "b bm"},
      {"bare, listed by the default and an earlier name", std::nullopt, "m", "b m"},
      {"bare, listed by the default only", std::nullopt, "bm", "b bm"},
      {"bare, listed by another only", std::nullopt, "am", "a am"},
      {"qualified with the earlier name", "a", "m", "a m"},
      {"qualified with the default", "b", "m", "b m"},
      {"qualified, not listed there", "a", "bm",
       "Config error: Model 'bm' is not allowed for provider 'a'. Allowed models: [am, m]"},
      {"bare, unknown", std::nullopt, "nope", "Config error: Model 'nope" + not_found},
      {"bare, only some provider's default_model", std::nullopt, "only-default",
       "Config error: Model 'only-default" + not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A row that names a provider must also give a model, because *c.model is read without a check
    // on this path.
    auto r = c.provider ? resolve_provider_with_model(config, *c.provider, *c.model)
                        : resolve_model(config, c.model);
    // Joins success and failure into one string: a hit reads "b m", a miss gives the error's
    // display text.
    EXPECT_EQ(r ? r->provider_name + " " + r->model : r.error().display(), c.expected);
    if (r) {
      EXPECT_EQ(r->max_iterations, 7u);
    }
  }
}

TEST_F(ResolveTest, ResolveModelValidatesOnlyTheProviderItPicks) {
  config.providers["a"].api_base = "ftp://a";
  auto picked = resolve_model(config, std::string_view("m"));
  EXPECT_EQ(picked ? picked->provider_name : picked.error().display(), "b")
      << "the default provider answers before the broken earlier one is looked at";
  EXPECT_EQ(resolve_model(config, std::string_view("am")).error().display(),
            "Config error: Provider 'a' api_base 'ftp://a' must start with http:// or https://");
  // Now "a" is valid again and lists "m" too, yet the error of "b" must come back. The search may
  // not move on to another provider once it has a match.
  config.providers["a"].api_base = "https://a";
  config.providers["b"].api_base = "ftp://b";
  EXPECT_EQ(resolve_model(config, std::string_view("m")).error().display(),
            "Config error: Provider 'b' api_base 'ftp://b' must start with http:// or https://")
      << "the first match's validation error is final";
}

TEST_F(ResolveTest, ResolveProviderWithModel) {
  // "c" has an empty model list, so a qualified request may name any model.
  EXPECT_EQ(resolve_provider_with_model(config, "c", "anything").value().model, "anything");
  EXPECT_EQ(resolve_provider_with_model(config, "a", "m").value().model, "m");
  EXPECT_EQ(resolve_provider_with_model(config, "a", "bm").error().display(),
            "Config error: Model 'bm' is not allowed for provider 'a'. Allowed models: [am, m]");
  EXPECT_TRUE(resolve_provider_with_model(config, "zz", "m").error().is(EngineErrorKind::Config));
}

TEST(HttpClientCache, OneClientPerTimeOut) {
  HttpClientCache cache;
  auto a = http_client_for_timeout(cache, 120).value();
  auto b = http_client_for_timeout(cache, 120).value();
  auto c = http_client_for_timeout(cache, 60).value();
  // These compare pointers, so equal means the very same client and not merely one with equal
  // options.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->options().connect_timeout, std::chrono::seconds(120));
  EXPECT_EQ(a->options().idle_timeout, std::chrono::seconds(120));
  EXPECT_EQ(a->options().max_redirects, 0);
  EXPECT_EQ(cache.size(), 2u);

  // Racing callers asking for the same new time-out share one client.
  std::vector<std::shared_ptr<qm::HttpClient>> got(8);
  {
    // The threads join when this vector is destroyed at the end of the block, so the results are
    // read only after all of them have finished. Each thread writes its own element, which needs
    // no lock.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { got[i] = http_client_for_timeout(cache, 5).value(); });
    }
  }
  // Eight equal pointers collapse to one element in the set. The cache then holds clients for 120,
  // 60 and 5 seconds, three in all.
  EXPECT_EQ(std::set<std::shared_ptr<qm::HttpClient>>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(cache.size(), 3u);

  auto zero = http_client_for_timeout(cache, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_TRUE(zero.error().display().starts_with("failed to build HTTP client: "));
  EXPECT_EQ(cache.size(), 3u) << "a failed build leaves the cache unchanged";
}

TEST(SessionConfigOptions, ModelsPerProviderThenEfforts) {
  Config config;
  config.providers["b"] = entry("https://b", "x", {"x"});
  config.providers["a"] = entry("https://a", "x", {"x", "y"});
  config.providers["c"] = entry("https://c", "q", {});
  // The current model is reported as given even though no provider lists it. "c" has an empty list
  // and adds no choices, not even its default "q". "x" appears twice, and the provider in _meta
  // tells the two apart.
  auto options = session_config_options(config, "b", "not-listed", Effort::Medium);
  ASSERT_EQ(options.size(), 2u);
  std::vector<std::string> wire;
  // Comparing the written JSON fixes the order of the members and choices as well as their values.
  for (const auto& o : options) wire.push_back(qm::json::dump(to_json(o)));
  EXPECT_EQ(wire[0], R"({"id":"model","name":"Model","category":"model","type":"select",)"
                     R"("currentValue":"not-listed","options":[)"
                     R"({"value":"x","name":"x","_meta":{"provider":"a"}},)"
                     R"({"value":"y","name":"y","_meta":{"provider":"a"}},)"
                     R"({"value":"x","name":"x","_meta":{"provider":"b"}}],)"
                     R"("_meta":{"provider":"b"}})");
  EXPECT_EQ(wire[1], R"({"id":"effort","name":"Effort","category":"thought_level","type":"select",)"
                     R"("currentValue":"medium","options":[)"
                     R"({"value":"default","name":"Default",)"
                     R"("description":"The provider's own default; no effort parameters sent."},)"
                     R"({"value":"low","name":"Low"},{"value":"medium","name":"Medium"},)"
                     R"({"value":"high","name":"High"}]})");
}

TEST(JoinStrings, Separators) {
  // Zero, one and three elements show that the separator goes only between elements, never before
  // the first or after the last.
  std::vector<std::string> none, one{"a"}, three{"a", "b", "c"};
  EXPECT_EQ(join_strings(none, ", "), "");
  EXPECT_EQ(join_strings(one, ", "), "a");
  EXPECT_EQ(join_strings(three, ", "), "a, b, c");
}

}  // namespace
}  // namespace quillmar

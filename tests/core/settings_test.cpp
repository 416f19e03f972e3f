/*
 * Checks how Settings is built from environment variables. It covers the defaults when nothing is
 * set, each variable reaching its own field, and flag and number parsing through parse_flag and
 * parse_number. It also covers the order in which the three LLM key variables are tried, and
 * init_settings replacing the process-wide object only when the build succeeds. The SettingsEnv
 * fixture unsets every name in kAllVars before each test, so tests that call from_env see only
 * what they set themselves. The last test races a writer thread against readers on two fields and
 * requires that get never returns a partly written value.
 */
#include "config/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace orvex::config {
namespace {

// Every variable the settings read; each test starts with all of them unset.
const char* const kAllVars[] = {
    "MODE",           "SIGNING_SERVICE_URL", "ALERT_WEBHOOK_URL",   "TELEGRAM_BOT_TOKEN",
    "TELEGRAM_CHAT_ID", "HEALTH_POLL_S",     "FRONTEND_ORIGIN",     "TAKER_FEE_PCT",
    "ORVEX_INPROCESS", "ORVEX_API_KEY",      "ANTHROPIC_API_KEY",   "LLM_API_KEY",
    "ORVEX_LLM_ENABLED", "ORVEX_LLM_MODEL",  "ORVEX_LLM_TIMEOUT_S", "ORVEX_GATEWAY_URL",
    "ORVEX_GATEWAY_KEY", "ORVEX_GATEWAY_MODEL", "ORVEX_GATEWAY_TIMEOUT_S", "DEEPSEEK_ENABLED",
    "DEEPSEEK_API_KEY", "DEEPSEEK_MODEL",    "DEEPSEEK_BASE_URL",   "DEEPSEEK_TIMEOUT_S",
    "COINGLASS_API_KEY", "COINGLASS_BASE",   "ANTHROPIC_BASE_URL",  "ORVEX_RESEARCH_TIMEOUT_S",
};

// Fixture for the tests that go through the real environment; the plain TEST cases call the
// parsers or a Settings object directly and need no clearing.
class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test body, so a variable set in the shell that runs the tests cannot reach
    // from_env; a name missing from kAllVars would not be cleared.
    for (const char* v : kAllVars) env_.set(v, std::nullopt);
  }
  // Setting a variable to std::nullopt unsets it; the cases below also pass std::nullopt to undo
  // an earlier set.
  testing::ScopedEnv env_;
};

// Shared by the default-constructed path and the from_env path, so both must agree on every
// default; SYMBOLS uses ASSERT so that a wrong size returns before [0] and [1] are indexed.
void expect_defaults(const Settings& s) {
  EXPECT_EQ(s.MODE.get(), "dryrun");
  EXPECT_EQ(s.SIGNING_SERVICE_URL.get(), "http://127.0.0.1:8010");
  EXPECT_EQ(s.ALERT_WEBHOOK_URL.get(), "");
  EXPECT_EQ(s.TELEGRAM_BOT_TOKEN.get(), "");
  EXPECT_EQ(s.TELEGRAM_CHAT_ID.get(), "");
  EXPECT_EQ(s.HEALTH_POLL_S.get(), 10.0);
  EXPECT_EQ(s.FRONTEND_ORIGIN.get(), "http://localhost:5173");
  ASSERT_EQ(s.SYMBOLS.size(), 2u);
  EXPECT_EQ(s.SYMBOLS[0], "BTC-PERP");
  EXPECT_EQ(s.SYMBOLS[1], "ETH-PERP");
  EXPECT_EQ(s.TAKER_FEE_PCT.get(), 0.045);
  // ORVEX_INPROCESS defaults to true, while LLM_ENABLED and DEEPSEEK_ENABLED default to false.
  EXPECT_TRUE(s.ORVEX_INPROCESS.get());
  EXPECT_EQ(s.LLM_API_KEY.get(), "");
  // With no key variable set this is false; the precedence test below shows that a key alone
  // switches it on.
  EXPECT_FALSE(s.LLM_ENABLED.get());
  EXPECT_EQ(s.LLM_MODEL.get(), "claude-opus-4-8");
  EXPECT_EQ(s.LLM_TIMEOUT_S.get(), 25.0);
  EXPECT_EQ(s.ORVEX_GATEWAY_URL.get(), "http://127.0.0.1:8642");
  EXPECT_EQ(s.ORVEX_GATEWAY_KEY.get(), "");
  EXPECT_EQ(s.ORVEX_GATEWAY_MODEL.get(), "orvex-agent");
  EXPECT_EQ(s.ORVEX_GATEWAY_TIMEOUT_S.get(), 90.0);
  EXPECT_FALSE(s.DEEPSEEK_ENABLED.get());
  EXPECT_EQ(s.DEEPSEEK_API_KEY.get(), "");
  EXPECT_EQ(s.DEEPSEEK_MODEL.get(), "deepseek-chat");
  EXPECT_EQ(s.DEEPSEEK_BASE_URL.get(), "https://api.deepseek.com");
  EXPECT_EQ(s.DEEPSEEK_TIMEOUT_S.get(), 60.0);
  EXPECT_EQ(s.COINGLASS_API_KEY.get(), "");
  EXPECT_EQ(s.COINGLASS_BASE.get(), "https://open-api-v4.coinglass.com");
  EXPECT_EQ(s.ANTHROPIC_BASE_URL.get(), "https://api.anthropic.com");
  EXPECT_EQ(s.ORVEX_RESEARCH_TIMEOUT_S.get(), 8.0);
}

TEST_F(SettingsEnv, DefaultsWhenNothingIsSet) {
  {
    // Each SCOPED_TRACE tags failures inside expect_defaults with the construction path that
    // produced them; the inner braces end the first trace before the second one begins.
    SCOPED_TRACE("default-constructed");
    expect_defaults(Settings{});
  }
  SCOPED_TRACE("from an empty environment");
  expect_defaults(Settings::from_env());
}

// Every variable gets a value that differs from its default, including ORVEX_INPROCESS as 0 and
// DEEPSEEK_ENABLED as yes, so a field wired to the wrong variable or left at its default shows up.
TEST_F(SettingsEnv, EveryVariableReachesItsField) {
  const std::vector<std::pair<const char*, const char*>> vars = {
      {"MODE", "live"},
      {"SIGNING_SERVICE_URL", "http://10.0.0.2:9000"},
      {"ALERT_WEBHOOK_URL", "http://hook"},
      {"TELEGRAM_BOT_TOKEN", "tg-token"},
      {"TELEGRAM_CHAT_ID", "-100"},
      {"HEALTH_POLL_S", "2.5"},
      {"FRONTEND_ORIGIN", "http://localhost:3000"},
      {"TAKER_FEE_PCT", "0.035"},
      {"ORVEX_INPROCESS", "0"},
      {"LLM_API_KEY", "sk-llm"},
      {"ORVEX_LLM_MODEL", "model-x"},
      {"ORVEX_LLM_TIMEOUT_S", "30"},
      {"ORVEX_GATEWAY_URL", "http://gw"},
      {"ORVEX_GATEWAY_KEY", "gw-key"},
      {"ORVEX_GATEWAY_MODEL", "gw-model"},
      {"ORVEX_GATEWAY_TIMEOUT_S", "120"},
      {"DEEPSEEK_ENABLED", "yes"},
      {"DEEPSEEK_API_KEY", "ds-key"},
      {"DEEPSEEK_MODEL", "ds-model"},
      {"DEEPSEEK_BASE_URL", "http://ds.local"},
      {"DEEPSEEK_TIMEOUT_S", "45"},
      {"COINGLASS_API_KEY", "cg-key"},
      {"COINGLASS_BASE", "https://cg.example"},
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9100"},
      {"ORVEX_RESEARCH_TIMEOUT_S", "3.5"},
  };
  for (const auto& [k, v] : vars) env_.set(k, v);
  const Settings s = Settings::from_env();
  EXPECT_EQ(s.MODE.get(), "live");
  EXPECT_EQ(s.SIGNING_SERVICE_URL.get(), "http://10.0.0.2:9000");
  EXPECT_EQ(s.ALERT_WEBHOOK_URL.get(), "http://hook");
  EXPECT_EQ(s.TELEGRAM_BOT_TOKEN.get(), "tg-token");
  // The chat id stays text, so its leading minus sign passes through unchanged.
  EXPECT_EQ(s.TELEGRAM_CHAT_ID.get(), "-100");
  EXPECT_EQ(s.HEALTH_POLL_S.get(), 2.5);
  EXPECT_EQ(s.FRONTEND_ORIGIN.get(), "http://localhost:3000");
  EXPECT_EQ(s.TAKER_FEE_PCT.get(), 0.035);
  EXPECT_FALSE(s.ORVEX_INPROCESS.get());
  EXPECT_EQ(s.LLM_API_KEY.get(), "sk-llm");
  // ORVEX_LLM_ENABLED is not in the list; LLM_ENABLED is true here because LLM_API_KEY is set.
  EXPECT_TRUE(s.LLM_ENABLED.get());
  EXPECT_EQ(s.LLM_MODEL.get(), "model-x");
  EXPECT_EQ(s.LLM_TIMEOUT_S.get(), 30.0);
  EXPECT_EQ(s.ORVEX_GATEWAY_URL.get(), "http://gw");
  EXPECT_EQ(s.ORVEX_GATEWAY_KEY.get(), "gw-key");
  EXPECT_EQ(s.ORVEX_GATEWAY_MODEL.get(), "gw-model");
  EXPECT_EQ(s.ORVEX_GATEWAY_TIMEOUT_S.get(), 120.0);
  EXPECT_TRUE(s.DEEPSEEK_ENABLED.get());
  EXPECT_EQ(s.DEEPSEEK_API_KEY.get(), "ds-key");
  EXPECT_EQ(s.DEEPSEEK_MODEL.get(), "ds-model");
  EXPECT_EQ(s.DEEPSEEK_BASE_URL.get(), "http://ds.local");
  EXPECT_EQ(s.DEEPSEEK_TIMEOUT_S.get(), 45.0);
  EXPECT_EQ(s.COINGLASS_API_KEY.get(), "cg-key");
  EXPECT_EQ(s.COINGLASS_BASE.get(), "https://cg.example");
  EXPECT_EQ(s.ANTHROPIC_BASE_URL.get(), "http://127.0.0.1:9100");
  EXPECT_EQ(s.ORVEX_RESEARCH_TIMEOUT_S.get(), 3.5);
}

// For these text fields an empty value is treated like an unset one, so from_env falls back to the
// default instead of storing the empty value.
TEST_F(SettingsEnv, EmptyTextVariableGivesTheDefault) {
  env_.set("MODE", "");
  env_.set("SIGNING_SERVICE_URL", "");
  const Settings s = Settings::from_env();
  EXPECT_EQ(s.MODE.get(), "dryrun");
  EXPECT_EQ(s.SIGNING_SERVICE_URL.get(), "http://127.0.0.1:8010");
}

// Each case is a value, a fallback and the expected result. The fallback applies only when the
// value is unset, so an empty or blank value gives false even when the fallback is true. The
// values accepted as true are 1, true, yes and on, in upper, lower or mixed case, with surrounding
// whitespace trimmed. Anything else, such as 2, y, enabled, or t rue with a space inside, gives
// false.
TEST(ParseFlag, Values) {
  struct Case {
    std::optional<std::string> value;
    bool fallback;
    bool want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true}, {std::nullopt, false, false},
      {"1", false, true},         {"true", false, true},   {"TRUE ", false, true},
      {" yes\t", false, true},    {"On", false, true},     {"\nON\n", false, true},
      {"", true, false},          {"   ", true, false},    {"0", true, false},
      {"false", true, false},     {"no", true, false},     {"off", true, false},
      {"2", true, false},         {"y", true, false},      {"enabled", true, false},
      {"t rue", true, false},
  };
  for (const auto& c : cases) {
    // The message shows the value in quotes, or unset, so a failure caused by whitespace is
    // visible.
    EXPECT_EQ(parse_flag(c.value, c.fallback), c.want)
        << "value=" << (c.value ? "'" + *c.value + "'" : "unset") << " fallback=" << c.fallback;
  }
}

// Runs the same parsing through from_env for two flags with opposite defaults: ORVEX_INPROCESS is
// true when unset but false when empty, and DEEPSEEK_ENABLED is false when unset.
TEST_F(SettingsEnv, FlagVariables) {
  struct Case {
    const char* var;
    std::optional<std::string> value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"ORVEX_INPROCESS", "TRUE ", true},
      {"ORVEX_INPROCESS", "", false},
      {"ORVEX_INPROCESS", std::nullopt, true},
      {"DEEPSEEK_ENABLED", std::nullopt, false},
      {"DEEPSEEK_ENABLED", "on", true},
  };
  for (const auto& c : cases) {
    // Each case sets only its own variable, so the other flag keeps whatever an earlier case left;
    // that does not matter, because only the field for c.var is read.
    env_.set(c.var, c.value);
    const Settings s = Settings::from_env();
    const bool got = std::string(c.var) == "ORVEX_INPROCESS" ? s.ORVEX_INPROCESS.get()
                                                            : s.DEEPSEEK_ENABLED.get();
    EXPECT_EQ(got, c.want) << c.var << "=" << c.value.value_or("<unset>");
  }
}

// The fallback 7.0 comes back for unset, empty or blank values. Otherwise surrounding whitespace
// is trimmed, and plain decimals, exponents, a leading minus sign or dot, and underscore
// separators are accepted, so 1_000 gives 1000.
TEST(ParseNumber, Values) {
  struct Case {
    std::optional<std::string> value;
    double want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 7.0}, {"", 7.0},       {"  ", 7.0},      {"10", 10.0},
      {" 12.5 ", 12.5},    {"1e3", 1000.0}, {"-2", -2.0},     {".25", 0.25},
      {"0", 0.0},          {"1_000", 1000.0},
  };
  for (const auto& c : cases) {
    // X is only the variable name used in error messages; none of these inputs throw.
    EXPECT_EQ(parse_number("X", c.value, 7.0), c.want) << c.value.value_or("<unset>");
  }
}

// Every bad value must throw a SettingsError whose message contains both the variable name and the
// value in single quotes. The rejected values are words, units, comma decimals, hex, nan,
// infinities and 1e999, which is beyond the range of a double.
TEST(ParseNumber, NonNumbersNameTheVariableAndValue) {
  for (const char* bad : {"abc", "10s", "1,5", "nan", "inf", "-Infinity", "0x10", "1e999"}) {
    try {
      parse_number("HEALTH_POLL_S", std::string(bad), 10.0);
      // Reached only when parse_number returned normally, which counts as a failure; an exception
      // of any other type leaves the test uncaught.
      ADD_FAILURE() << "no error for '" << bad << "'";
    } catch (const SettingsError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("HEALTH_POLL_S"), std::string::npos) << msg;
      EXPECT_NE(msg.find(std::string("'") + bad + "'"), std::string::npos) << msg;
    }
  }
}

// Each numeric variable is set to abc on its own and then unset again, so a throw can only come
// from the variable being tested.
TEST_F(SettingsEnv, BadNumberStopsTheBuild) {
  for (const char* var : {"HEALTH_POLL_S", "TAKER_FEE_PCT", "ORVEX_LLM_TIMEOUT_S",
                          "ORVEX_GATEWAY_TIMEOUT_S", "DEEPSEEK_TIMEOUT_S", "ORVEX_RESEARCH_TIMEOUT_S"}) {
    env_.set(var, "abc");
    EXPECT_THROW(Settings::from_env(), SettingsError) << var;
    env_.set(var, std::nullopt);
  }
}

// The key is the first non-empty value among ORVEX_API_KEY, ANTHROPIC_API_KEY and LLM_API_KEY.
// LLM_ENABLED follows ORVEX_LLM_ENABLED whenever that variable is set, and an empty value reads as
// false. When ORVEX_LLM_ENABLED is unset, LLM_ENABLED is true exactly when a key was found.
TEST_F(SettingsEnv, LlmKeyPrecedenceAndEnabledDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> orvex_key, anthropic_key, llm_key, enabled;
    std::string want_key;
    bool want_enabled;
  };
  const std::vector<Case> cases = {
      {"no key at all", {}, {}, {}, {}, "", false},
      {"no key, enabled by flag", {}, {}, {}, "true", "", true},
      {"anthropic key alone enables", {}, "sk-ant", {}, {}, "sk-ant", true},
      {"stored key alone enables", {}, {}, "sk-stored", {}, "sk-stored", true},
      {"ORVEX_API_KEY wins over both", "sk-orvex", "sk-ant", "sk-stored", {}, "sk-orvex", true},
      {"ANTHROPIC_API_KEY wins over stored", {}, "sk-ant", "sk-stored", {}, "sk-ant", true},
      {"empty variables are skipped", "", "", "sk-stored", {}, "sk-stored", true},
      {"all empty", "", "", "", {}, "", false},
      {"key present but flag off", {}, "sk-ant", {}, "0", "sk-ant", false},
      {"key present, empty flag is false", {}, "sk-ant", {}, "", "sk-ant", false},
  };
  for (const auto& c : cases) {
    // All four variables are set on every pass, with std::nullopt meaning unset, so no value
    // carries over from the previous case.
    env_.set("ORVEX_API_KEY", c.orvex_key);
    env_.set("ANTHROPIC_API_KEY", c.anthropic_key);
    env_.set("LLM_API_KEY", c.llm_key);
    env_.set("ORVEX_LLM_ENABLED", c.enabled);
    const Settings s = Settings::from_env();
    EXPECT_EQ(s.LLM_API_KEY.get(), c.want_key) << c.name;
    EXPECT_EQ(s.LLM_ENABLED.get(), c.want_enabled) << c.name;
  }
}

// init_settings builds from the environment and replaces the object that settings() returns. When
// the build throws, the earlier object stays, so MODE still reads live although the environment
// now says dryrun.
TEST_F(SettingsEnv, InitReplacesTheProcessObjectOnlyWhenValid) {
  env_.set("MODE", "live");
  env_.set("HEALTH_POLL_S", "3");
  init_settings();
  EXPECT_EQ(settings().MODE.get(), "live");
  EXPECT_EQ(settings().HEALTH_POLL_S.get(), 3.0);

  env_.set("MODE", "dryrun");
  env_.set("TAKER_FEE_PCT", "x");
  EXPECT_THROW(init_settings(), SettingsError);
  EXPECT_EQ(settings().MODE.get(), "live") << "a failed build leaves the object alone";
  // settings() gives a writable reference; resetting it to defaults stops the live values from
  // reaching later tests in the same process.
  settings() = Settings{};
}

// Three reader threads spin on get while the main thread calls set 20000 times, alternating values
// on a string field and a double field. Any read that matches none of the allowed values counts as
// torn. The strings of 200 and 300 characters make a read mixing the two detectable.
TEST(SettingsFields, ReadersSeeWholeValuesWhileAWriterAssigns) {
  Settings s;
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  s.ORVEX_GATEWAY_URL.set(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string v = s.ORVEX_GATEWAY_URL.get();
        if (v != a && v != b) ++torn;
        const double d = s.HEALTH_POLL_S.get();
        // 10.0 is allowed because a reader can run before the first set, while HEALTH_POLL_S still
        // holds its default.
        if (d != 1.5 && d != 10.0 && d != 2.25) ++torn;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    s.ORVEX_GATEWAY_URL.set(i % 2 ? a : b);
    s.HEALTH_POLL_S.set(i % 2 ? 1.5 : 2.25);
  }
  // stop is raised only after the writer loop ends, and the joins wait for every reader to exit
  // before torn is read.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace orvex::config

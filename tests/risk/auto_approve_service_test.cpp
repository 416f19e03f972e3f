// The global auto-approval configuration: restore, update rules, storage and
// the "autoApprove.update" push.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "persistence/state_repo.hpp"
#include "risk/auto_approve_service.hpp"
#include "trading_fixture.hpp"

namespace orvex::risk {
namespace {

namespace db = orvex::persistence;

struct Push {
  std::string type;
  Json data;
};

class AutoApproveTest : public trading::testing::TradingDbTest {
 protected:
  PushFn recorder() {
    return [this](const std::string& type, const Json& data) {
      std::lock_guard lock(mu_);
      pushes_.push_back({type, data});
    };
  }
  std::mutex mu_;
  std::vector<Push> pushes_;
};

TEST_F(AutoApproveTest, RestoreOverlaysTheStoredKeysOnTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> raw;  // the meta row's text
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {"only enabled", R"({"enabled": true})", R"({"enabled":true,"confidence":"high","max_amount":100.0})"},
      {"other keys are kept", R"({"note": {"by": "me"}, "max_amount": 50.0, "confidence": "low"})",
       R"({"enabled":false,"confidence":"low","max_amount":50.0,"note":{"by":"me"}})"},
      {"not an object", "[true]", R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {"not JSON", "{enabled", R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {"known fields pass the update rules", R"({"enabled": 1, "confidence": "extreme", "max_amount": -5})",
       R"({"enabled":true,"confidence":"high","max_amount":0.0})"},
      {"a max_amount that is not a number keeps the default", R"({"max_amount": "lots"})",
       R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::delete_meta(kAutoApproveKey);
    if (c.raw) db::set_raw_meta(kAutoApproveKey, *c.raw);
    AutoApproveService svc(recorder());
    EXPECT_EQ(dump_json(svc.load_config()), c.expected);
    EXPECT_EQ(dump_json(svc.get_config()), c.expected);
  }
  EXPECT_TRUE(pushes_.empty());  // restoring pushes nothing
}

// Each update starts from the defaults; every call stores the whole
// configuration and pushes it, also when nothing changed.
TEST_F(AutoApproveTest, UpdateRules) {
  struct Case {
    Json update;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"confidence", "extreme"}}, R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {{{"confidence", "medium"}}, R"({"enabled":false,"confidence":"medium","max_amount":100.0})"},
      {{{"confidence", "High"}}, R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {{{"max_amount", -50}}, R"({"enabled":false,"confidence":"high","max_amount":0.0})"},
      {{{"max_amount", 50}}, R"({"enabled":false,"confidence":"high","max_amount":50.0})"},
      {{{"max_amount", 0.5}}, R"({"enabled":false,"confidence":"high","max_amount":0.5})"},
      {{{"max_amount", "abc"}}, R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {{{"max_amount", nullptr}}, R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {{{"max_amount", true}}, R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {{{"enabled", true}}, R"({"enabled":true,"confidence":"high","max_amount":100.0})"},
      {{{"enabled", "yes"}}, R"({"enabled":true,"confidence":"high","max_amount":100.0})"},
      {{{"enabled", ""}}, R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {{{"enabled", 2}}, R"({"enabled":true,"confidence":"high","max_amount":100.0})"},
      {{{"enabled", 0}}, R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {{{"enabled", nullptr}}, R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {{{"unknown", 1}}, R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {Json::array({1}), R"({"enabled":false,"confidence":"high","max_amount":100.0})"},
      {{{"enabled", true}, {"confidence", "low"}, {"max_amount", 250.0}},
       R"({"enabled":true,"confidence":"low","max_amount":250.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update.dump());
    db::delete_meta(kAutoApproveKey);
    pushes_.clear();
    AutoApproveService svc(recorder());
    svc.load_config();
    const Json result = svc.set_config(c.update);
    EXPECT_EQ(dump_json(result), c.expected);
    EXPECT_EQ(dump_json(svc.get_config()), c.expected);
    EXPECT_EQ(dump_json(db::get_meta(kAutoApproveKey)), c.expected);
    ASSERT_EQ(pushes_.size(), 1u);
    EXPECT_EQ(pushes_[0].type, "autoApprove.update");
    EXPECT_EQ(dump_json(pushes_[0].data), c.expected);
  }
}

TEST_F(AutoApproveTest, UpdatesApplyToTheCurrentConfigurationAndSurviveARestart) {
  {
    AutoApproveService svc(recorder());
    svc.load_config();
    svc.set_config({{"enabled", true}});
    svc.set_config({{"max_amount", 40}});
    svc.set_config({{"confidence", "extreme"}});
  }
  AutoApproveService restarted;
  EXPECT_EQ(dump_json(restarted.load_config()), R"({"enabled":true,"confidence":"high","max_amount":40.0})");
}

// Route handlers call set_config from several worker threads at once: each
// reader sees a whole configuration, and what is stored is what is current.
TEST_F(AutoApproveTest, ConcurrentUpdatesStayWholeAndStoredAsCurrent) {
  AutoApproveService svc(recorder());
  svc.load_config();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&svc, w] {
      for (int i = 0; i < 10; ++i) {
        // Writer w always pairs confidence and amount the same way.
        const bool low = w % 2 == 0;
        svc.set_config({{"confidence", low ? "low" : "medium"}, {"max_amount", low ? 10.0 : 20.0}});
      }
    });
  }
  bool torn = false;
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      auto snap = svc.snapshot();
      const Json& c = *snap;
      if (c.at("confidence") == "high") continue;  // not yet changed
      const bool low = c.at("confidence") == "low";
      if (c.at("max_amount") != (low ? 10.0 : 20.0)) torn = true;
    }
  });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(db::get_meta(kAutoApproveKey), svc.get_config());
  EXPECT_EQ(pushes_.size(), 40u);
  EXPECT_EQ(pushes_.back().data, svc.get_config());
}

}  // namespace
}  // namespace orvex::risk

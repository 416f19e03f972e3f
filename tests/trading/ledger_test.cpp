#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "persistence/state_repo.hpp"
#include "trading/ledger.hpp"
#include "trading/money.hpp"
#include "trading_fixture.hpp"

namespace orvex::trading {
namespace {

namespace db = orvex::persistence;
using testing::kHourMs;
using testing::kNoon;
using testing::make_position;

class LedgerTest : public testing::TradingDbTest {};
// Thousands of synchronous database writes: labelled slow.
class LedgerSlowTest : public testing::TradingDbTest {};

TEST_F(LedgerTest, PnlOfOpenPositionsFromTheirMarks) {
  struct Case {
    const char* name;
    const char* side;
    double mark;
    double fees;
    double funding;
    double gross, fees_usd, funding_usd, net, net_pct, equity;
  };
  // Percentages round the exact net: -10.45 here is -10.450000000000000011.
  const std::vector<Case> cases = {
      {"long up", "long", 101.0, 0.45, 0.0, 10.0, -0.45, 0.0, 9.55, 0.96, 1009.55},
      {"short up", "short", 101.0, 0.45, 0.0, -10.0, -0.45, 0.0, -10.45, -1.05, 989.55},
      {"long down paying funding", "long", 99.5, 0.45, 0.2, -5.0, -0.45, -0.2, -5.65, -0.57, 994.35},
      {"short receiving funding", "short", 99.0, 0.45, -0.2, 10.0, -0.45, 0.2, 9.75, 0.98, 1009.75},
  };
  for (const Case& c : cases) {
    Ledger ledger(1000.0, clock_.clock());
    Position p = make_position("pos_1", c.side, 100.0);
    p.fees_paid = c.fees;
    p.funding_paid = c.funding;
    const Pnl pnl = ledger.calc_pnl(std::vector<Position>{p}, PriceMap{{"BTC-PERP", c.mark}});
    EXPECT_EQ(pnl.today.gross_pnl_usd, c.gross) << c.name;
    EXPECT_EQ(pnl.today.fees_usd, c.fees_usd) << c.name;
    EXPECT_EQ(pnl.today.funding_usd, c.funding_usd) << c.name;
    EXPECT_EQ(pnl.today.net_pnl_usd, c.net) << c.name;
    EXPECT_EQ(pnl.today.net_pnl_pct, c.net_pct) << c.name;
    EXPECT_EQ(pnl.equity_usd, c.equity) << c.name;
    EXPECT_EQ(pnl.start_equity_usd, 1000.0);
    EXPECT_EQ(pnl.as_of, kNoon);
  }
}

TEST_F(LedgerTest, PnlMarksAtTheEntryWithoutAUsablePriceAndSkipsNonPositiveEntries) {
  Ledger ledger(1000.0, clock_.clock());
  Position eth = make_position("pos_1", "long", 2000.0, 1000.0, "ETH-PERP");
  Position broken = make_position("pos_2", "long", 100.0);
  broken.entry = 0.0;
  broken.fees_paid = 5.0;
  for (const PriceMap& mids : {PriceMap{}, PriceMap{{"ETH-PERP", std::nan("")}}}) {
    const Pnl pnl = ledger.calc_pnl(std::vector<Position>{eth, broken}, mids);
    EXPECT_EQ(pnl.today.gross_pnl_usd, 0.0);
    EXPECT_EQ(pnl.today.fees_usd, 0.0);
    EXPECT_EQ(pnl.equity_usd, 1000.0);
  }
}

TEST_F(LedgerTest, DrawdownIsFromTheDaysPeak) {
  Ledger ledger(1000.0, clock_.clock());
  Position p = make_position("pos_1", "long", 100.0);
  ledger.calc_pnl(std::vector<Position>{p}, PriceMap{{"BTC-PERP", 110.0}});  // equity 1100
  const Pnl pnl = ledger.calc_pnl(std::vector<Position>{p}, PriceMap{{"BTC-PERP", 104.5}});
  EXPECT_EQ(ledger.day_peak(), 1100.0);
  EXPECT_EQ(ledger.peak_equity(), 1100.0);
  EXPECT_EQ(pnl.max_drawdown_pct, 5.0);
}

TEST_F(LedgerTest, CurveTakesOnePointPer15sAndTheFirstCallAlways) {
  Ledger ledger(1000.0, clock_.clock());
  ASSERT_EQ(ledger.equity_curve().size(), 1u);  // {now, start_equity}, memory only
  for (int s = 0; s <= 60; ++s) {
    clock_.now = kNoon + s * 1000;
    ledger.record_equity(1000.0 + s + 0.004);
  }
  std::vector<std::int64_t> times;
  for (const auto& pt : db::load_equity_curve(100)) times.push_back(pt.t);
  EXPECT_EQ(times, (std::vector<std::int64_t>{kNoon, kNoon + 15000, kNoon + 30000, kNoon + 45000, kNoon + 60000}));
  ASSERT_EQ(ledger.equity_curve().size(), 6u);
  EXPECT_EQ(ledger.equity_curve().back().equity, 1060.0);  // rounded to 2 decimals
  EXPECT_EQ(ledger.last_curve_ts(), kNoon + 60000);
  EXPECT_EQ(db::get_meta("peak_equity"), 1060.004);

  // A restart forgets the last sampling time: the first call stores again.
  Ledger restarted(1000.0, clock_.clock());
  restarted.load_from_db();
  clock_.now += 1000;
  restarted.record_equity(990.0);
  EXPECT_EQ(count("equity_points"), 6);
}

TEST_F(LedgerSlowTest, CurveKeepsTheNewest2000InMemoryAndOnRestore) {
  Ledger ledger(1000.0, clock_.clock());
  for (int i = 0; i < 2001; ++i) {
    clock_.now += Ledger::kCurveIntervalMs;
    ledger.record_equity(1000.0 + i);
  }
  ASSERT_EQ(ledger.equity_curve().size(), Ledger::kCurveMax);
  EXPECT_EQ(ledger.equity_curve().front().equity, 1001.0);
  EXPECT_EQ(count("equity_points"), 2001);
  Ledger restarted(1000.0, clock_.clock());
  restarted.load_from_db();
  EXPECT_TRUE(std::equal(restarted.equity_curve().begin(), restarted.equity_curve().end(),
                         ledger.equity_curve().begin(), ledger.equity_curve().end()));
}

TEST_F(LedgerTest, FirstUpdateOfANewUtcDayRestartsTheDaysPeak) {
  clock_.now = kNoon + 11 * kHourMs + 59 * 60000;  // 23:59 UTC
  Ledger ledger(1000.0, clock_.clock());
  ledger.update_peaks(1200.0);
  EXPECT_EQ(ledger.day_key(), 20260616);
  EXPECT_NEAR(ledger.current_drawdown(1100.0), 8.3333, 1e-4);

  clock_.now += 2 * 60000;  // 00:01 the next day
  EXPECT_EQ(ledger.current_drawdown(1100.0), 0.0);
  EXPECT_EQ(ledger.day_key(), 20260617);
  EXPECT_EQ(ledger.day_peak(), 1100.0);
  EXPECT_EQ(ledger.peak_equity(), 1200.0);  // the all-time peak stays
  EXPECT_EQ(ledger.current_drawdown(1078.0), 2.0);
}

TEST_F(LedgerTest, NonFiniteEquityNeverReachesPeaksOrCurve) {
  Ledger ledger(1000.0, clock_.clock());
  clock_.now += 24 * kHourMs;  // a new day would otherwise adopt the value
  ledger.record_equity(std::nan(""));
  ledger.update_peaks(INFINITY);
  EXPECT_EQ(ledger.day_peak(), 1000.0);
  EXPECT_EQ(ledger.peak_equity(), 1000.0);
  EXPECT_EQ(count("equity_points"), 0);
}

TEST_F(LedgerTest, FreshDatabaseStartsAt1000AndWritesIt) {
  Ledger ledger(1000.0, clock_.clock());
  ledger.load_from_db();
  EXPECT_EQ(db::get_meta("start_equity"), 1000.0);
  EXPECT_EQ(ledger.realized_gross(), to_dec(0));
  EXPECT_EQ(ledger.day_key(), 20260616);
  EXPECT_EQ(ledger.day_peak(), 1000.0);
}

TEST_F(LedgerTest, RestartRestoresCountersPeaksAndCurve) {
  {
    Ledger ledger(1000.0, clock_.clock());
    ledger.load_from_db();
    Position p = make_position("pos_1", "long", 100.0);
    p.fees_paid = 0.45;
    p.funding_paid = 0.123456789;
    EXPECT_EQ(ledger.realize_trade(p, 103.3), 103.3 / 100.0 - 1.0);
    EXPECT_EQ(p.realized_pnl, 32.43);
    ledger.record_equity(1050.0);
    clock_.now += 20000;
    ledger.record_equity(1032.43);
  }
  EXPECT_TRUE(db::get_meta("realized_gross").is_string());
  EXPECT_EQ(db::get_meta("realized_fees"), "0.450000000000000011");

  Ledger restarted(555.0, clock_.clock());
  restarted.load_from_db();
  EXPECT_EQ(restarted.start_equity(), 1000.0);
  EXPECT_EQ(restarted.realized_gross().to_string(), "32.999999999999918288");
  EXPECT_EQ(restarted.realized_fees(), to_dec(0.45));
  EXPECT_EQ(restarted.realized_funding(), to_dec(0.123456789));
  EXPECT_EQ(restarted.day_peak(), 1050.0);
  EXPECT_EQ(restarted.peak_equity(), 1050.0);
  EXPECT_EQ(restarted.day_key(), 20260616);
  ASSERT_EQ(restarted.equity_curve().size(), 2u);
  EXPECT_EQ(restarted.equity_curve().back().equity, 1032.43);
  EXPECT_EQ(restarted.last_curve_ts(), 0);
  const Pnl pnl = restarted.calc_pnl({}, {});
  EXPECT_EQ(pnl.today.net_pnl_usd, 32.43);
  EXPECT_EQ(pnl.equity_usd, 1032.43);
}

TEST_F(LedgerTest, UnreadableStoredValuesStopTheRestoreInsteadOfResetting) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"realized_gross", "12,5"}, {"start_equity", "lots"}, {"dd_day_key", 2026.5}}) {
    db::set_meta(key, value);
    Ledger ledger(1000.0, clock_.clock());
    EXPECT_THROW(ledger.load_from_db(), std::runtime_error) << key;
    EXPECT_EQ(ledger.realized_gross(), to_dec(0));
    db::delete_meta(key);
  }
}

TEST_F(LedgerTest, NonPositiveEntryRealisesNothing) {
  Ledger ledger(1000.0, clock_.clock());
  Position p = make_position("pos_1", "long", 100.0);
  p.entry = 0.0;
  EXPECT_EQ(ledger.realize_trade(p, 120.0), 0.0);
  EXPECT_FALSE(p.realized_pnl.has_value());
  EXPECT_TRUE(db::get_meta("realized_gross").is_null());
}

TEST_F(LedgerTest, FailedCounterWriteChangesNothingAndARetryBooksOnce) {
  Ledger ledger(1000.0, clock_.clock());
  Position p = make_position("pos_1", "long", 100.0);
  exec("DROP TABLE meta");
  EXPECT_ANY_THROW(ledger.realize_trade(p, 110.0));
  EXPECT_FALSE(p.realized_pnl.has_value());
  EXPECT_EQ(ledger.realized_gross(), to_dec(0));
  EXPECT_THROW(ledger.realize_trade(p, std::nan("")), std::invalid_argument);

  persistence::init_db();
  ledger.realize_trade(p, 110.0);
  EXPECT_EQ(ledger.realized_gross().to_string(), "100.000000000000088818");  // the return's double
  EXPECT_EQ(p.realized_pnl, 100.0);
}

// --- values that belong together are stored together ---

// Runs `prepare` and then `op` in a child process that dies (_exit) right
// after the first COMMIT of op has finished: a crash between two writes, at
// the exact moment. Returns the child's exit status: kDiedAfterCommit, or
// kNoCommit when op returned without committing anything. (Every write of
// the persistence layer is an explicit transaction.)
constexpr int kDiedAfterCommit = 41;
constexpr int kNoCommit = 42;

int die_after_commit(unsigned, void*, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql != nullptr && sqlite3_strnicmp(sql, "COMMIT", 6) == 0) _exit(kDiedAfterCommit);
  return 0;
}

int install_die_after_commit(sqlite3* db, char**, const sqlite3_api_routines*) {
  // The profile callback runs once a statement has finished.
  sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &die_after_commit, nullptr);
  return SQLITE_OK;
}

int run_until_first_commit(const std::function<void()>& prepare, const std::function<void()>& op) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    try {
      prepare();
      // Every connection opened from here on gets the hook.
      sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install_die_after_commit));
      op();
    } catch (...) {
      _exit(3);
    }
    _exit(kNoCommit);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LedgerTest, ValuesThatBelongTogetherAreStoredInOneTransaction) {
  // Stored before: yesterday's day key and peaks, and some realised trades.
  const std::vector<std::pair<std::string, Json>> stored = {
      {"dd_day_key", 20260615}, {"dd_day_peak", 900.0},   {"peak_equity", 1100.0},
      {"realized_gross", "1.5"}, {"realized_fees", "0.1"}, {"realized_funding", "0"}};
  auto restore = [&] {
    exec("DROP TRIGGER IF EXISTS refuse");
    exec("DELETE FROM equity_points");
    for (const auto& [key, value] : stored) db::set_meta(key, value);
  };
  // How many of `keys` differ from the stored values (equity points count as
  // one more value).
  auto changed = [&](const std::vector<std::string>& keys, bool with_point) {
    int n = with_point && count("equity_points") > 0 ? 1 : 0;
    for (const auto& [key, value] : stored) {
      if (std::find(keys.begin(), keys.end(), key) != keys.end() && db::get_meta(key) != value) ++n;
    }
    return n;
  };

  const std::vector<std::string> peaks = {"dd_day_key", "dd_day_peak", "peak_equity"};
  const std::vector<std::string> counters = {"realized_gross", "realized_fees", "realized_funding"};
  struct Case {
    const char* name;
    std::function<void(Ledger&)> op;
    std::vector<std::string> keys;
    bool with_point;
    const char* refused_last;  // the key whose write a trigger refuses
  };
  const std::vector<Case> cases = {
      {"persist_peaks", [](Ledger& l) { l.persist_peaks(); }, peaks, false, "peak_equity"},
      {"record_equity", [](Ledger& l) { l.record_equity(1200.0); }, peaks, true, "peak_equity"},
      {"realize_trade",
       [](Ledger& l) {
         Position p = make_position("pos_1", "long", 100.0);
         p.fees_paid = 0.45;
         p.funding_paid = 0.1;
         l.realize_trade(p, 110.0);
       },
       counters, false, "realized_funding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int values = static_cast<int>(c.keys.size()) + (c.with_point ? 1 : 0);
    // A new UTC day with a higher equity: every peak value changes.
    auto ledger_of_today = [this] {
      auto l = std::make_unique<Ledger>(1000.0, clock_.clock());
      l->load_from_db();
      l->update_peaks(1200.0);
      return l;
    };

    // A crash right after the first commit leaves all of them written.
    restore();
    std::unique_ptr<Ledger> child_ledger;
    EXPECT_EQ(run_until_first_commit([&] { child_ledger = ledger_of_today(); },
                                     [&] { c.op(*child_ledger); }),
              kDiedAfterCommit);
    EXPECT_EQ(changed(c.keys, c.with_point), values);

    // A failed write leaves none of them written.
    restore();
    exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.key = '") + c.refused_last +
         "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::unique_ptr<Ledger> ledger = ledger_of_today();
    EXPECT_THROW(c.op(*ledger), SQLite::Exception);
    EXPECT_EQ(changed(c.keys, c.with_point), 0);
  }
}

// Binary fixed point with 60 fractional bits: an arithmetic independent of
// the decimal type, exact for sums, truncating each product below 2^-60.
constexpr int kFracBits = 60;

Int128 exact_product_fixed(double a, double b) {
  int ea = 0, eb = 0;
  const double fa = std::frexp(a, &ea), fb = std::frexp(b, &eb);
  const auto ma = static_cast<std::int64_t>(std::ldexp(fa, 53));  // a = ma * 2^(ea-53)
  const auto mb = static_cast<std::int64_t>(std::ldexp(fb, 53));
  const bool negative = (ma < 0) != (mb < 0);
  UInt128 mag = static_cast<UInt128>(ma < 0 ? -ma : ma) * static_cast<UInt128>(mb < 0 ? -mb : mb);
  const int shift = ea - 53 + eb - 53 + kFracBits;
  mag = shift >= 0 ? mag << shift : (shift <= -128 ? 0 : mag >> -shift);
  return negative ? -static_cast<Int128>(mag) : static_cast<Int128>(mag);
}

Int128 exact_fixed(double a) { return exact_product_fixed(a, 1.0); }

// The fixed-point value in 1e-18 units, toward -infinity.
Int128 fixed_to_units(Int128 v) {
  const Int128 whole = v >> kFracBits;  // floor
  const auto frac = static_cast<UInt128>(v - (whole << kFracBits));
  return whole * Decimal::kUnitsPerOne + static_cast<Int128>((frac * Decimal::kUnitsPerOne) >> kFracBits);
}

TEST_F(LedgerSlowTest, ThousandsOfAwkwardTradesStayExactToTheCent) {
  Ledger ledger(1000.0, clock_.clock());
  std::mt19937_64 rng(20260616);
  std::uniform_real_distribution<double> price(0.5, 120000.0), move(-0.07, 0.07), notional(5.0, 25000.0),
      fee_rate(0.0001, 0.0009), funding(-3.0, 3.0);
  constexpr int kTrades = 2000;
  Int128 gross = 0, fees = 0, funds = 0;
  for (int i = 0; i < kTrades; ++i) {
    Position p = make_position("pos_" + std::to_string(i), i % 3 == 0 ? "short" : "long", price(rng),
                               notional(rng));
    p.fees_paid = p.notional_usd * fee_rate(rng);
    p.funding_paid = funding(rng) / 7.0;
    const double close = p.entry * (1.0 + move(rng));
    const double ret = position_return(p, close);
    ledger.realize_trade(p, close);
    gross += exact_product_fixed(ret, p.notional_usd);
    fees += exact_fixed(p.fees_paid);
    funds += exact_fixed(p.funding_paid);
  }
  struct Counter {
    const char* name;
    Decimal ledger;
    Int128 reference;
  };
  for (const Counter& c : {Counter{"gross", ledger.realized_gross(), gross}, Counter{"fees", ledger.realized_fees(), fees},
                           Counter{"funding", ledger.realized_funding(), funds}}) {
    const Decimal reference = Decimal::from_units(fixed_to_units(c.reference));
    // Each side errs by under 2e-18 per trade.
    const Decimal diff = c.ledger - reference;
    EXPECT_LT(diff < to_dec(0) ? -diff : diff, to_dec("0.00000000000001")) << c.name;
    EXPECT_EQ(quantize_usd(c.ledger), quantize_usd(reference)) << c.name;
  }
  // What was stored is what is in memory, digit for digit.
  Ledger restarted(1000.0, clock_.clock());
  restarted.load_from_db();
  EXPECT_EQ(restarted.realized_gross(), ledger.realized_gross());
  EXPECT_EQ(restarted.realized_fees(), ledger.realized_fees());
  EXPECT_EQ(restarted.realized_funding(), ledger.realized_funding());
}

}  // namespace
}  // namespace orvex::trading

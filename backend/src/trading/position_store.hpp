#pragma once
// The position book: the open positions, in the order they were opened.
// Opens and closes them (writing through to the state repository and the
// journal) and accrues their funding.
//
// A close is one database transaction (counters, closed-trade record,
// deletion of the stored position, journal event): either all of it is
// stored and then applied to memory, or none of it is and memory is left
// as it was, so the trade can never be counted twice after a restart.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "trading/clock.hpp"
#include "trading/journal.hpp"
#include "trading/ledger.hpp"
#include "trading/records.hpp"

namespace orvex::trading {

class PositionStore {
 public:
  static constexpr std::int64_t kMsPerHour = 3'600'000;

  explicit PositionStore(Clock clock = system_clock());

  // Adds every stored open position. A stored position that cannot be read
  // is an error (an open position is never dropped silently). A stored open
  // position that already has a closed-trade record is a leftover of a
  // close that did not finish (closes were separate writes in older
  // databases): it is deleted, not restored. Returns how many positions
  // were restored.
  std::size_t load_from_db();

  // Adds the position, stores it and journals "做多/做空 {symbol} @ {entry}
  // {leverage}x". Refuses (std::invalid_argument, nothing changed) a
  // duplicate id, an entry that is not above 0 or a non-finite amount. A
  // failed write propagates with the position kept in the book.
  void open(Position position, Journal& journal);

  // Closes at `close_price` with `reason`; nullopt (nothing written) when no
  // open position has this id. `close_fee` (USD, positive = paid) is what the
  // closing order cost; it joins the position's fees before the trade is
  // booked. A non-finite fee is refused (std::invalid_argument). When the trade cannot be booked
  // (std::invalid_argument) or the close cannot be stored (the database's
  // error, after the line "[state] 落已平仓交易失败: {error}"), it throws
  // with nothing changed, in memory or in the database: the position stays
  // open and a later close books it exactly once.
  std::optional<Position> close(const std::string& id, double close_price, const std::string& reason,
                                Ledger& ledger, Journal& journal, double close_fee = 0.0);

  // Every open position as its JSON record, in book order.
  Json active() const;

  // The mark is `mid` when given (also 0), otherwise the entry.
  static PositionView view(const Position& position, std::optional<double> mid);

  // Accrues funding up to `now` from hourly `rates` (a symbol without a
  // finite rate is skipped). Memory only.
  void accrue_funding(const PriceMap& rates, std::int64_t now);
  void accrue_funding(const PriceMap& rates) { accrue_funding(rates, clock_()); }

  const std::vector<Position>& positions() const { return positions_; }
  const Position* find(std::string_view id) const;

 private:
  std::vector<Position>::iterator find_it(std::string_view id);

  Clock clock_;
  std::vector<Position> positions_;  // few (risk-limited); linear lookups beat a map here
};

}  // namespace orvex::trading

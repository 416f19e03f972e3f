#pragma once
// A stand-in for the exchange's info and exchange endpoints on 127.0.0.1.
// Every signed action it receives is checked the way the exchange checks
// it: the phantom-agent digest is rebuilt from the action as received and
// the signer's address recovered from the signature; a wrong signer gets
// the exchange's "does not exist" error. Orders are answered as scripted.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../market/fake_http.hpp"
#include "core/json.hpp"

namespace orvex::testing {

class FakeHlExchange {
 public:
  enum class Answer {
    filled,        // {"filled": {...}} at fill_px for the whole size
    partial,       // filled, but only half the size
    resting,       // {"resting": {"oid"}} only
    error,         // {"error": "..."} status
    err,           // {"status": "err", "response": "..."}
    lost_filled,   // fills the order, then answers 502 (the answer is lost)
    lost_unknown,  // answers 502 without having seen the order
  };

  struct ReceivedOrder {
    Json action;        // as received, key order kept
    Json wire;          // the first order of the action
    std::uint64_t nonce = 0;
    std::string signer;  // recovered address ("" when recovery failed)
    bool low_s = false;
    bool signer_ok = false;
  };

  // `signer`: the address whose signatures are accepted (lower case).
  // `mainnet`: which phantom-agent source the digest uses.
  explicit FakeHlExchange(std::string signer, bool mainnet = false);
  ~FakeHlExchange();

  std::string base_url() const;  // http://127.0.0.1:port
  std::string info_url() const;  // base_url + "/info"

  void set_answer(Answer a);
  void set_fill_px(double px);
  void set_mid(const std::string& coin, const std::string& mid);
  void set_account_value(const Json& v);          // marginSummary.accountValue
  void set_spot_balances(const Json& balances);   // spotClearinghouseState.balances
  void set_spot_fails(bool fails);                // spot reads answer 500
  void set_order_status_fails(bool fails);        // orderStatus answers 500
  // Called on the server thread before an /exchange answer is written.
  void set_before_exchange_answer(std::function<void()> hook);

  std::vector<ReceivedOrder> orders() const;
  std::vector<FakeRequest> requests() const;
  std::size_t count(const std::string& path, const std::string& info_type = "") const;

 private:
  FakeResponse handle(const FakeRequest& req);
  FakeResponse info(const Json& body);
  FakeResponse exchange(const Json& body);

  mutable std::mutex mu_;
  std::string signer_;
  bool mainnet_;
  Answer answer_ = Answer::filled;
  double fill_px_ = 62510.5;
  std::map<std::string, std::string> mids_{{"BTC", "62500.0"}, {"ETH", "3000.0"}};
  Json account_value_ = "1234.5";
  Json spot_balances_ = Json::array();
  bool spot_fails_ = false;
  bool order_status_fails_ = false;
  std::function<void()> before_exchange_answer_;
  std::vector<ReceivedOrder> orders_;
  std::int64_t next_oid_ = 9000;
  // Orders filled behind a lost answer: cloid -> (oid, px, sz).
  struct LostFill {
    std::int64_t oid;
    double px;
    double sz;
  };
  std::map<std::string, LostFill> lost_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace orvex::testing

#pragma once
// The global auto-approval switch: when enabled, a new proposal whose
// confidence reaches `confidence` and whose margin is at most `max_amount`
// is executed without a click, whatever its strategy's own settings say.
//
// The configuration is a JSON object {enabled, confidence, max_amount, ...}
// (other stored keys are kept and returned as they are), stored in `meta`
// under "auto_approve". It is replaced whole on every change, so readers on
// any thread get a consistent snapshot; changes are serialised, stored, and
// pushed as "autoApprove.update".
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.hpp"

namespace orvex::risk {

inline constexpr const char* kAutoApproveKey = "auto_approve";

// Hands a push (type, data) to the clients, from any thread.
using PushFn = std::function<void(const std::string& type, const Json& data)>;

// {enabled: false, confidence: "high", max_amount: 100.0}
Json default_auto_approve_config();

class AutoApproveService {
 public:
  // `push` hands a push to the clients from any thread (the hub's broadcast).
  explicit AutoApproveService(PushFn push = {});
  AutoApproveService(const AutoApproveService&) = delete;
  AutoApproveService& operator=(const AutoApproveService&) = delete;

  // Start: the defaults overlaid with the stored object's keys (a stored
  // value that is not an object gives the defaults). The three known fields
  // of a stored value pass the update rules below; one they refuse keeps its
  // default. Returns a copy.
  Json load_config();
  // A copy of the current configuration.
  Json get_config() const;
  // The current configuration itself, never changed in place.
  std::shared_ptr<const Json> snapshot() const;

  // Applies the known fields of `update` to a copy of the configuration:
  //   enabled     present: its truth value (false, null, 0, "" and empty
  //               lists/objects are false; anything else true);
  //   confidence  only exactly "low", "medium" or "high";
  //   max_amount  present, not null: a finite number, negatives raised to 0
  //               (stored as a double); anything else is ignored.
  // Other keys of the update are ignored. The result is stored whole (also
  // when nothing changed), becomes current, and is pushed. Any thread.
  // A failed write changes and pushes nothing.
  Json set_config(const Json& update);

 private:
  PushFn push_;
  mutable std::mutex mu_;      // guards config_
  std::mutex write_mu_;        // one change (copy, store, replace, push) at a time
  std::shared_ptr<const Json> config_;
};

}  // namespace orvex::risk

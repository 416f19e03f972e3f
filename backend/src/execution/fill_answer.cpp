#include "execution/fill_answer.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "core/pyfmt.hpp"
#include "execution/order_ids.hpp"

namespace orvex::execution {
namespace {

const Json* member(const Json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

double number_member(const Json& j, const char* key) {
  const Json* v = member(j, key);
  if (v == nullptr) return 0.0;
  std::optional<double> d;
  if (v->is_number()) d = v->get<double>();
  if (v->is_string()) d = pyfmt::parse_float(v->get_ref<const std::string&>());
  if (!d || !std::isfinite(*d)) throw std::invalid_argument(fmt::format("字段 {} 不是数字：{}", key, dump_json(*v)));
  return *d;
}

}  // namespace

Json fill_to_json(const Fill& fill) {
  Json j;
  j["order_id"] = fill.order_id;
  j["price"] = fill.price;
  j["fee_usd"] = fill.fee_usd;
  j["ok"] = fill.ok;
  j["reason"] = fill.reason;
  j["size"] = fill.filled_size;
  return j;
}

Fill fill_from_json(const Json& answer, std::string_view missing_id_prefix) {
  if (!answer.is_object()) throw std::invalid_argument("应答不是 JSON 对象");
  Fill f;
  if (const Json* id = member(answer, "order_id")) {
    if (id->is_string()) {
      f.order_id = id->get<std::string>();
    } else if (id->is_number_integer()) {
      f.order_id = id->dump();
    } else if (id->is_number_float()) {
      f.order_id = pyfmt::repr(id->get<double>());
    } else {
      throw std::invalid_argument(fmt::format("字段 order_id 无法读取：{}", dump_json(*id)));
    }
  }
  if (f.order_id.empty() && !missing_id_prefix.empty()) f.order_id = make_order_id(missing_id_prefix);
  f.price = number_member(answer, "price");
  f.fee_usd = number_member(answer, "fee_usd");
  f.filled_size = number_member(answer, "size");
  if (const Json* ok = member(answer, "ok")) {
    if (!ok->is_boolean()) throw std::invalid_argument(fmt::format("字段 ok 不是布尔值：{}", dump_json(*ok)));
    f.ok = ok->get<bool>();
  }
  if (const Json* reason = member(answer, "reason")) {
    if (!reason->is_string()) throw std::invalid_argument(fmt::format("字段 reason 不是文本：{}", dump_json(*reason)));
    f.reason = reason->get<std::string>();
  }
  return f;
}

}  // namespace orvex::execution

#include "http/validation.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace orvex::http {
namespace {

std::string describe(const std::vector<FieldError>& errors) {
  std::string out = "请求参数无效: ";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += "; ";
    std::string loc;
    for (const auto& part : errors[i].loc) {
      if (!loc.empty()) loc += ".";
      loc += part;
    }
    out += loc + " " + errors[i].msg;
  }
  return out;
}

// An integer from a JSON number: integers, and floats with no fraction (24.0).
std::optional<std::int64_t> as_int(const Json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::string choices_text(std::initializer_list<const char*> allowed) {
  std::string s;
  for (const char* a : allowed) {
    if (!s.empty()) s += ", ";
    s += a;
  }
  return s;
}

bool in_choices(const std::string& v, std::initializer_list<const char*> allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return v == a; });
}

std::string trim_lower(std::string s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

ValidationError::ValidationError(std::vector<FieldError> errors)
    : std::runtime_error(describe(errors)), errors_(std::move(errors)) {}

Json ValidationError::to_json() const {
  Json j;
  j["detail"] = what();
  Json list = Json::array();
  for (const auto& e : errors_) {
    Json item;
    item["loc"] = e.loc;
    item["msg"] = e.msg;
    list.push_back(std::move(item));
  }
  j["errors"] = std::move(list);
  return j;
}

BodyReader::BodyReader(const Request& req) {
  if (!req.has_json_body() || req.body.empty()) return;
  body_ = Json::parse(req.body, nullptr, false);
  if (body_.is_discarded()) {
    errors_.push_back({{"body"}, "不是有效的 JSON"});
    body_reported_ = true;
    body_ = Json();
    return;
  }
  present_ = true;
  object_ = body_.is_object();
}

void BodyReader::require_object() {
  if (!object_) need_body();
}

void BodyReader::need_body() {
  if (body_reported_) return;
  body_reported_ = true;
  if (!present_) {
    errors_.push_back({{"body"}, "缺少 JSON 请求体"});
  } else if (!object_) {
    errors_.push_back({{"body"}, "应为 JSON 对象"});
  }
}

const Json* BodyReader::field(const std::string& key) {
  if (!object_) return nullptr;
  auto it = body_.find(key);
  if (it == body_.end() || it->is_null()) return nullptr;
  return &*it;
}

void BodyReader::fail(const std::string& key, std::string msg) { errors_.push_back({{"body", key}, std::move(msg)}); }

std::string BodyReader::required_string(const std::string& key) {
  if (!object_) {
    need_body();
    return {};
  }
  const Json* v = field(key);
  if (v == nullptr) {
    fail(key, "缺少必填字段");
    return {};
  }
  if (!v->is_string()) {
    fail(key, "应为文本");
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> BodyReader::optional_string(const std::string& key) {
  const Json* v = field(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    fail(key, "应为文本");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::string BodyReader::string_or(const std::string& key, const std::string& fallback) {
  return optional_string(key).value_or(fallback);
}

std::optional<std::string> BodyReader::optional_choice(const std::string& key,
                                                       std::initializer_list<const char*> allowed) {
  auto v = optional_string(key);
  if (v && !in_choices(*v, allowed)) {
    fail(key, "应为以下之一: " + choices_text(allowed));
    return std::nullopt;
  }
  return v;
}

std::string BodyReader::choice_or(const std::string& key, std::initializer_list<const char*> allowed,
                                  const std::string& fallback) {
  return optional_choice(key, allowed).value_or(fallback);
}

std::string BodyReader::required_choice(const std::string& key, std::initializer_list<const char*> allowed) {
  if (!object_) {
    need_body();  // the missing body is the one error, not each field
    return {};
  }
  std::size_t before = errors_.size();
  std::string v = required_string(key);
  if (errors_.size() == before && !in_choices(v, allowed)) {
    fail(key, "应为以下之一: " + choices_text(allowed));
    return {};
  }
  return v;
}

std::int64_t BodyReader::required_int(const std::string& key) {
  if (!object_) {
    need_body();
    return 0;
  }
  if (field(key) == nullptr) {
    fail(key, "缺少必填字段");
    return 0;
  }
  return optional_int(key).value_or(0);
}

std::optional<std::int64_t> BodyReader::optional_int(const std::string& key) {
  const Json* v = field(key);
  if (v == nullptr) return std::nullopt;
  auto i = as_int(*v);
  if (!i) fail(key, "应为整数");
  return i;
}

std::int64_t BodyReader::int_or(const std::string& key, std::int64_t fallback) {
  return optional_int(key).value_or(fallback);
}

double BodyReader::required_number(const std::string& key) {
  if (!object_) {
    need_body();
    return 0;
  }
  if (field(key) == nullptr) {
    fail(key, "缺少必填字段");
    return 0;
  }
  return optional_number(key).value_or(0.0);
}

std::optional<double> BodyReader::optional_number(const std::string& key) {
  const Json* v = field(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) {
    fail(key, "应为数字");
    return std::nullopt;
  }
  return v->get<double>();
}

double BodyReader::number_or(const std::string& key, double fallback) {
  return optional_number(key).value_or(fallback);
}

std::optional<bool> BodyReader::optional_bool(const std::string& key) {
  const Json* v = field(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) {
    fail(key, "应为布尔值");
    return std::nullopt;
  }
  return v->get<bool>();
}

bool BodyReader::bool_or(const std::string& key, bool fallback) { return optional_bool(key).value_or(fallback); }

std::optional<Json> BodyReader::optional_object(const std::string& key) {
  const Json* v = field(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) {
    fail(key, "应为对象");
    return std::nullopt;
  }
  return *v;
}

std::optional<Json> BodyReader::optional_array(const std::string& key) {
  const Json* v = field(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_array()) {
    fail(key, "应为列表");
    return std::nullopt;
  }
  return *v;
}

std::optional<Json> BodyReader::optional_any(const std::string& key) {
  const Json* v = field(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

void BodyReader::finish() const {
  if (!errors_.empty()) throw ValidationError(errors_);
}

std::optional<std::string> QueryReader::optional_string(const std::string& name) const {
  return req_.query_param(name);
}

std::string QueryReader::string_or(const std::string& name, const std::string& fallback) const {
  return optional_string(name).value_or(fallback);
}

std::optional<std::int64_t> QueryReader::optional_int(const std::string& name) {
  auto s = req_.query_param(name);
  if (!s) return std::nullopt;
  std::string t = trim_lower(*s);
  std::int64_t v = 0;
  const char* b = t.data();
  if (!t.empty() && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) {
    errors_.push_back({{"query", name}, "应为整数"});
    return std::nullopt;
  }
  return v;
}

std::int64_t QueryReader::int_or(const std::string& name, std::int64_t fallback) {
  return optional_int(name).value_or(fallback);
}

std::optional<double> QueryReader::optional_number(const std::string& name) {
  auto s = req_.query_param(name);
  if (!s) return std::nullopt;
  std::string t = trim_lower(*s);
  double v = 0;
  const char* b = t.data();
  if (!t.empty() && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) {
    errors_.push_back({{"query", name}, "应为数字"});
    return std::nullopt;
  }
  return v;
}

double QueryReader::number_or(const std::string& name, double fallback) {
  return optional_number(name).value_or(fallback);
}

std::optional<bool> QueryReader::optional_bool(const std::string& name) {
  auto s = req_.query_param(name);
  if (!s) return std::nullopt;
  std::string t = trim_lower(*s);
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  errors_.push_back({{"query", name}, "应为布尔值"});
  return std::nullopt;
}

bool QueryReader::bool_or(const std::string& name, bool fallback) { return optional_bool(name).value_or(fallback); }

void QueryReader::finish() const {
  if (!errors_.empty()) throw ValidationError(errors_);
}

}  // namespace orvex::http

#include "app/api/body_lists.hpp"

namespace orvex::app::api {

namespace {

template <class Check>
std::optional<Json> typed_list(http::BodyReader& body, const std::string& key,
                               std::vector<http::FieldError>& errors, Check ok, const char* msg) {
  std::optional<Json> list = body.optional_array(key);
  if (!list) return std::nullopt;
  bool good = true;
  for (std::size_t k = 0; k < list->size(); ++k) {
    if (!ok((*list)[k])) {
      errors.push_back({{"body", key, std::to_string(k)}, msg});
      good = false;
    }
  }
  if (!good) return std::nullopt;
  return list;
}

}  // namespace

std::optional<Json> object_list(http::BodyReader& body, const std::string& key,
                                std::vector<http::FieldError>& errors) {
  return typed_list(body, key, errors, [](const Json& v) { return v.is_object(); }, "应为对象");
}

std::optional<std::vector<std::string>> string_list(http::BodyReader& body, const std::string& key,
                                                    std::vector<http::FieldError>& errors) {
  auto list = typed_list(body, key, errors, [](const Json& v) { return v.is_string(); }, "应为字符串");
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& v : *list) out.push_back(v.get<std::string>());
  return out;
}

void finish_with(const http::BodyReader& body, std::vector<http::FieldError> extra) {
  try {
    body.finish();
  } catch (const http::ValidationError& e) {
    std::vector<http::FieldError> all = e.errors();
    all.insert(all.end(), extra.begin(), extra.end());
    throw http::ValidationError(std::move(all));
  }
  if (!extra.empty()) throw http::ValidationError(std::move(extra));
}

}  // namespace orvex::app::api

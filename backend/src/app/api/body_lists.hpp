#pragma once
// Body fields that BodyReader has no reader for: lists whose elements must
// have one kind. Their errors are kept aside and answered together with the
// reader's own (one 422 naming every bad field).
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/validation.hpp"

namespace orvex::app::api {

// A list of objects (pipeline steps); nullopt when absent, null or wrong.
std::optional<Json> object_list(http::BodyReader& body, const std::string& key,
                                std::vector<http::FieldError>& errors);
// A list of texts (symbols).
std::optional<std::vector<std::string>> string_list(http::BodyReader& body, const std::string& key,
                                                    std::vector<http::FieldError>& errors);

// body.finish(), with `extra` added to its errors; throws ValidationError
// when there is any.
void finish_with(const http::BodyReader& body, std::vector<http::FieldError> extra);

}  // namespace orvex::app::api

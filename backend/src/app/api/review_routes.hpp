#pragma once
// Trade reviews, mounted with the account group: the closed trades with
// their reviews (plain handlers, database reads on a worker) and the
// request for a new review (cooperative: the model is awaited on the loop).
#include <memory>

#include "http/router.hpp"

namespace orvex::ai {
class ReviewCoach;
}

namespace orvex::app::api {

http::Router review_routes(std::shared_ptr<const ai::ReviewCoach> coach);

}  // namespace orvex::app::api

#pragma once
// Chart artifacts: list, show, delete and build. Plain handlers: they only
// touch files, on the worker threads.
#include <memory>

#include "http/router.hpp"

namespace orvex::ai {
class ArtifactStore;
}

namespace orvex::app::api {

http::Router artifact_routes(std::shared_ptr<const ai::ArtifactStore> store);

}  // namespace orvex::app::api

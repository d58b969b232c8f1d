// The build-time application context of Halvenor Desktop.
#pragma once

#include <memory>

#include "orbit/context.h"

namespace halvenor {

// Builds the whole context from the asset provider; runs on the context creation thread.
orbit::Result<orbit::Context> build_app_context(std::shared_ptr<const orbit::AssetProvider> assets);

}  // namespace halvenor

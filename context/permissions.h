// The permission record of Halvenor Desktop: the manifest catalogue of the platform's
// plug-ins, the two capabilities of the main window, and their resolution into the command
// access table that the command gate reads.
//
// Built once on the context creation thread; the result is immutable and shared.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "orbit/acl.h"
#include "orbit/result.h"

namespace halvenor {

// The manifest catalogue: 17 manifests, 395 permissions, every default set.
orbit::acl::Catalogue build_catalogue();

// `main-local` and `main-remote`, in the order in which they are resolved.
std::vector<orbit::acl::Capability> capabilities(std::string_view web_origin, std::string_view dev_origin);

// The whole permission record. Fails only when an origin text does not compile, which for
// the build-time origins means a broken build configuration; the error names the origin.
orbit::Result<std::shared_ptr<const orbit::acl::Record>> resolve_permission_record(std::string_view web_origin,
                                                                                   std::string_view dev_origin);

// As resolve_permission_record, for callers that only need to know whether it worked: null
// on failure, after one line on standard error with the cause.
std::shared_ptr<const orbit::acl::Record> build_permission_record(std::string_view web_origin,
                                                                  std::string_view dev_origin);

}  // namespace halvenor

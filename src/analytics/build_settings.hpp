#pragma once
// The analytics settings a program was built with. Only a program's main file
// includes this: the build compiles it with the project key (empty when
// PELKO_POSTHOG_API_KEY was not set) and the ingestion address, see
// cmake/PelkoAnalytics.cmake.

#include "analytics/analytics_client.hpp"

#if !defined(PELKO_POSTHOG_API_KEY) || !defined(PELKO_ANALYTICS_HOST)
#error "a program's main file is compiled with pelko_analytics_build_settings()"
#endif

namespace pelko::analytics {

inline AnalyticsSettings settings_of_this_build() { return {PELKO_POSTHOG_API_KEY, PELKO_ANALYTICS_HOST}; }

}  // namespace pelko::analytics

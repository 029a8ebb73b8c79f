# Usage analytics at build time.
#
# The catalogue: src/analytics/catalogue.json is the one source of the events,
# properties and value forms. pelko_analytics_catalogue() embeds it in the
# back end; cmake/PelkoInterfaceCatalogue.cmake writes the interface's copy.
#
# The project key: events leave the machine only when the program was built
# with the analytics project key in the environment variable
# PELKO_POSTHOG_API_KEY (read when CMake configures; reconfigure after
# changing it). Without it the build sends nothing. The ingestion service's
# address is the cache variable PELKO_ANALYTICS_HOST.

set(PELKO_ANALYTICS_HOST "https://us.i.posthog.com" CACHE STRING "Address of the analytics ingestion service")
if(NOT PELKO_ANALYTICS_HOST MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "PELKO_ANALYTICS_HOST must be an https address without a path, not '${PELKO_ANALYTICS_HOST}'")
endif()
set(PELKO_POSTHOG_API_KEY "$ENV{PELKO_POSTHOG_API_KEY}")
if(NOT PELKO_POSTHOG_API_KEY MATCHES "^[A-Za-z0-9_-]*$")
  message(FATAL_ERROR "PELKO_POSTHOG_API_KEY holds characters an analytics project key does not")
endif()
if(PELKO_POSTHOG_API_KEY)
  message(STATUS "Analytics: this build sends events to ${PELKO_ANALYTICS_HOST} after the user opts in")
else()
  message(STATUS "Analytics: PELKO_POSTHOG_API_KEY is not set; this build sends nothing")
endif()

set(PELKO_ANALYTICS_CATALOGUE "${PELKO_SOURCE_ROOT}/analytics/catalogue.json")
set(PELKO_ANALYTICS_CATALOGUE_CPP "${CMAKE_CURRENT_BINARY_DIR}/analytics_catalogue.cpp")

# Adds the embedded catalogue to `target` (the analytics library).
function(pelko_analytics_catalogue target)
  add_custom_command(
    OUTPUT "${PELKO_ANALYTICS_CATALOGUE_CPP}"
    COMMAND ${CMAKE_COMMAND} "-DCATALOGUE=${PELKO_ANALYTICS_CATALOGUE}" "-DCPP_OUT=${PELKO_ANALYTICS_CATALOGUE_CPP}"
      -P "${PROJECT_SOURCE_DIR}/cmake/analytics_catalogue.cmake"
    DEPENDS "${PELKO_ANALYTICS_CATALOGUE}" "${PROJECT_SOURCE_DIR}/cmake/analytics_catalogue.cmake"
    COMMENT "Embedding the analytics catalogue"
    VERBATIM)
  target_sources(${target} PRIVATE "${PELKO_ANALYTICS_CATALOGUE_CPP}")
endfunction()

# Compiles `target`'s main file with the analytics settings of this build
# (analytics/build_settings.hpp reads them); KEY replaces the project key (the
# tests' program that stands for a build with a key).
function(pelko_analytics_build_settings target)
  cmake_parse_arguments(A "" "KEY" "" ${ARGN})
  set(_key "${PELKO_POSTHOG_API_KEY}")
  if(DEFINED A_KEY)
    set(_key "${A_KEY}")
  endif()
  target_compile_definitions(${target} PRIVATE "PELKO_POSTHOG_API_KEY=\"${_key}\""
    "PELKO_ANALYTICS_HOST=\"${PELKO_ANALYTICS_HOST}\"")
endfunction()

# The interface's copy of the analytics catalogue, written from the back end's
# one source (src/analytics/catalogue.json) into the interface's generated
# modules, so that the page's filter and the back end's pipeline read the same
# lists. It sits beside the contract (the interface imports it as
# "@pelko/analytics-catalogue"); PelkoFrontend makes the interface build wait for it.
#
# Sets PELKO_INTERFACE_CATALOGUE (the generated module).

set(PELKO_INTERFACE_GENERATED_DIR "${CMAKE_BINARY_DIR}/interface-contract" CACHE INTERNAL "")
set(_catalogue_ts "${PELKO_INTERFACE_GENERATED_DIR}/analyticsCatalogue.ts")
add_custom_command(
  OUTPUT "${_catalogue_ts}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PELKO_INTERFACE_GENERATED_DIR}"
  COMMAND ${CMAKE_COMMAND} "-DCATALOGUE=${PELKO_ANALYTICS_CATALOGUE}" "-DTS_OUT=${_catalogue_ts}"
    -P "${PROJECT_SOURCE_DIR}/cmake/analytics_catalogue.cmake"
  DEPENDS "${PELKO_ANALYTICS_CATALOGUE}" "${PROJECT_SOURCE_DIR}/cmake/analytics_catalogue.cmake"
  COMMENT "Writing the interface's copy of the analytics catalogue"
  VERBATIM)
add_custom_target(pelko_interface_analytics_catalogue ALL DEPENDS "${_catalogue_ts}")
set(PELKO_INTERFACE_CATALOGUE "${_catalogue_ts}" CACHE INTERNAL "")

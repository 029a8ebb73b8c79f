# The web interface that the executable carries.
#
# With the npm packages of frontend/ installed (scripts/setup), the interface is
# built with Vite into ${CMAKE_BINARY_DIR}/interface whenever its sources change,
# before it is embedded. Without them, a folder frontend/dist built by hand is
# used, else the small placeholder page.
#
# Sets PELKO_INTERFACE_DIR (the folder to embed), PELKO_INTERFACE_STAMP (touched
# after each build; empty when nothing is built) and PELKO_INTERFACE_BUILT.

set(PELKO_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend")
set(PELKO_INTERFACE_STAMP "")
set(PELKO_INTERFACE_BUILT OFF)
find_program(PELKO_NPM npm)

if(PELKO_NPM AND EXISTS "${PELKO_FRONTEND_DIR}/node_modules/.bin/vite")
  set(PELKO_INTERFACE_BUILT ON)
  set(PELKO_INTERFACE_DIR "${CMAKE_BINARY_DIR}/interface")
  set(PELKO_INTERFACE_STAMP "${CMAKE_BINARY_DIR}/interface.stamp")
  file(GLOB_RECURSE _frontend_sources CONFIGURE_DEPENDS
    "${PELKO_FRONTEND_DIR}/src/*" "${PELKO_FRONTEND_DIR}/public/*")
  set(_frontend_config index.html package.json package-lock.json tsconfig.json vite.config.ts routes.ts)
  list(TRANSFORM _frontend_config PREPEND "${PELKO_FRONTEND_DIR}/")
  add_custom_command(
    OUTPUT "${PELKO_INTERFACE_STAMP}"
    COMMAND ${CMAKE_COMMAND} -E env "PELKO_INTERFACE_OUT=${PELKO_INTERFACE_DIR}" "${PELKO_NPM}" run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch "${PELKO_INTERFACE_STAMP}"
    WORKING_DIRECTORY "${PELKO_FRONTEND_DIR}"
    DEPENDS ${_frontend_sources} ${_frontend_config}
    COMMENT "Building the web interface"
    VERBATIM)
  add_custom_target(pelko_interface DEPENDS "${PELKO_INTERFACE_STAMP}")
elseif(EXISTS "${PELKO_FRONTEND_DIR}/dist/index.html")
  set(PELKO_INTERFACE_DIR "${PELKO_FRONTEND_DIR}/dist")
else()
  message(STATUS "The web interface's npm packages are not installed (scripts/setup): embedding the placeholder page")
  set(PELKO_INTERFACE_DIR "${PELKO_FRONTEND_DIR}/placeholder")
endif()

# The tests (another folder of the build) read the same values.
foreach(_v PELKO_FRONTEND_DIR PELKO_INTERFACE_DIR PELKO_INTERFACE_STAMP PELKO_INTERFACE_BUILT PELKO_NPM)
  set(${_v} "${${_v}}" CACHE INTERNAL "")
endforeach()

# The web interface that the executable carries, and the page-side half of the shell's bridge.
#
# The interface's contract with the back end comes from the C++ side: before the interface is
# type-checked and built, pelko-interface-contract writes the command names of the dispatch table
# and the main window's access list to ${PELKO_CONTRACT_DIR}/commands.generated.ts, which the
# interface, its unit tests and its page tests import as "@pelko/contract" (PELKO_CONTRACT_DIR
# names the folder; the tsconfig.json there type-checks the interface against it). Then Vite
# builds the interface into ${PELKO_INTERFACE_DIR} and the bridge's page script
# (frontend/page-bridge) into ${PELKO_PAGE_BRIDGE_DIR}, whenever a source or the contract
# changed; the two folders are embedded together.
#
# Without npm and the npm packages of frontend/ (scripts/setup installs them) the configuration
# fails: a program without its interface is of no use.
#
# Sets PELKO_FRONTEND_DIR, PELKO_INTERFACE_DIR, PELKO_PAGE_BRIDGE_DIR, PELKO_CONTRACT_DIR,
# PELKO_INTERFACE_STAMP (touched after each build of both) and PELKO_NPM.

set(PELKO_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend")
find_program(PELKO_NPM npm)
if(NOT PELKO_NPM OR NOT EXISTS "${PELKO_FRONTEND_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "The web interface cannot be built: npm or the npm packages of frontend/ are missing. "
                      "Run scripts/setup, which installs them.")
endif()

set(PELKO_INTERFACE_DIR "${CMAKE_BINARY_DIR}/interface")
set(PELKO_PAGE_BRIDGE_DIR "${CMAKE_BINARY_DIR}/page-bridge")
set(PELKO_CONTRACT_DIR "${CMAKE_BINARY_DIR}/interface-contract")
set(PELKO_INTERFACE_STAMP "${CMAKE_BINARY_DIR}/interface.stamp")
set(_contract "${PELKO_CONTRACT_DIR}/commands.generated.ts")

# The interface's own type-check settings, with the contract of this build folder.
file(MAKE_DIRECTORY "${PELKO_CONTRACT_DIR}")
file(CONFIGURE OUTPUT "${PELKO_CONTRACT_DIR}/tsconfig.json" CONTENT [=[{
  "extends": "@PELKO_FRONTEND_DIR@/tsconfig.json",
  "compilerOptions": {
    "typeRoots": ["@PELKO_FRONTEND_DIR@/node_modules/@types"],
    "paths": {
      "@pelko/contract": ["./commands.generated.ts"],
      "@pelko/analytics-catalogue": ["./analyticsCatalogue.ts"]
    }
  }
}
]=] @ONLY)

add_custom_command(
  OUTPUT "${_contract}"
  COMMAND pelko-interface-contract "${_contract}"
  DEPENDS pelko-interface-contract
  COMMENT "Writing the interface's contract from the dispatch table"
  VERBATIM)

file(GLOB_RECURSE _frontend_sources CONFIGURE_DEPENDS
  "${PELKO_FRONTEND_DIR}/src/*" "${PELKO_FRONTEND_DIR}/public/*" "${PELKO_FRONTEND_DIR}/page-bridge/*")
set(_frontend_config index.html package.json package-lock.json tsconfig.json vite.config.ts
  vite.page-bridge.config.ts contract.config.ts routes.ts)
list(TRANSFORM _frontend_config PREPEND "${PELKO_FRONTEND_DIR}/")
add_custom_command(
  OUTPUT "${PELKO_INTERFACE_STAMP}"
  COMMAND ${CMAKE_COMMAND} -E env "PELKO_CONTRACT_DIR=${PELKO_CONTRACT_DIR}"
    "PELKO_INTERFACE_OUT=${PELKO_INTERFACE_DIR}" "PELKO_PAGE_BRIDGE_OUT=${PELKO_PAGE_BRIDGE_DIR}"
    "${PELKO_NPM}" run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch "${PELKO_INTERFACE_STAMP}"
  WORKING_DIRECTORY "${PELKO_FRONTEND_DIR}"
  DEPENDS ${_frontend_sources} ${_frontend_config} "${_contract}" "${PELKO_CONTRACT_DIR}/tsconfig.json"
    "${PELKO_INTERFACE_CATALOGUE}"
  COMMENT "Building the web interface"
  VERBATIM)
add_custom_target(pelko_interface DEPENDS "${PELKO_INTERFACE_STAMP}")

# The tests (another folder of the build) read the same values.
foreach(_v PELKO_FRONTEND_DIR PELKO_INTERFACE_DIR PELKO_PAGE_BRIDGE_DIR PELKO_CONTRACT_DIR PELKO_INTERFACE_STAMP
        PELKO_NPM)
  set(${_v} "${${_v}}" CACHE INTERNAL "")
endforeach()

# The embedded interface's own tests: the C++ checks of the asset table built
# from frontend/, the interface's unit tests (Vitest) and its page tests
# (Playwright on Debian's Chromium against the built pages with a fake bridge
# that answers only the commands of the interface's contract).
if(TARGET test_interface)
  # The harness of the recording tests in the real window, and the stand-in
  # model host and Ollama server a meeting's review reaches.
  target_sources(test_interface PRIVATE "${CMAKE_CURRENT_LIST_DIR}/recording_window.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/stand_ins.cpp")
  target_link_libraries(test_interface PRIVATE pelko_interface_assets OpenSSL::Crypto)
  target_compile_definitions(test_interface PRIVATE
    PELKO_INTERFACE_DIR="${PELKO_INTERFACE_DIR}" PELKO_PAGE_BRIDGE_DIR="${PELKO_PAGE_BRIDGE_DIR}")
  # The installed copy's tests install the release package made of these programs.
  pelko_runs(test_interface pelko pelko-invoke pelko_interface diarize-helper llama-helper)
endif()

add_test(NAME interface.unit
  COMMAND "${PELKO_NPM}" run --silent test:unit
  WORKING_DIRECTORY "${PELKO_FRONTEND_DIR}")
pelko_scaled_seconds(_unit_limit 300)
set_tests_properties(interface.unit PROPERTIES
  ENVIRONMENT "PELKO_CONTRACT_DIR=${PELKO_CONTRACT_DIR};PELKO_PAGE_BRIDGE_DIR=${PELKO_PAGE_BRIDGE_DIR}"
  TIMEOUT ${_unit_limit} LABELS interface)
# Each file of page tests is a test of its own (interface.pages.<file>) with its own browser and
# limit, so files run side by side, a slow one takes no other down and a failure names its file.
# They all load the one build of the pages (PELKO_INTERFACE_DIR).
file(GLOB _page_tests CONFIGURE_DEPENDS "${PELKO_FRONTEND_DIR}/tests/pages/*.test.ts")
pelko_scaled_seconds(_page_limit 300)
foreach(_file IN LISTS _page_tests)
  get_filename_component(_name "${_file}" NAME)
  string(REGEX REPLACE "\\.test\\.ts$" "" _name "${_name}")
  add_test(NAME interface.pages.${_name}
    COMMAND "${PELKO_NPM}" run --silent test:pages -- "tests/pages/${_name}.test.ts"
    WORKING_DIRECTORY "${PELKO_FRONTEND_DIR}")
  set_tests_properties(interface.pages.${_name} PROPERTIES
    ENVIRONMENT "PELKO_INTERFACE_DIR=${PELKO_INTERFACE_DIR};PELKO_CONTRACT_DIR=${PELKO_CONTRACT_DIR}"
    TIMEOUT ${_page_limit} LABELS interface)
endforeach()

# The window test that closes the window on a desktop without a tray host takes the lock of the
# tests that play the desktop's tray host (test_app_e2e, test_interface_tray): with a host on the
# session bus, closing the window hides it instead. The tests are known only once discovered, so
# the lock is set by a file CTest reads after their lists.
set(_tray_lock "${CMAKE_CURRENT_BINARY_DIR}/test_interface_tray_lock.cmake")
file(WRITE "${_tray_lock}" "set_tests_properties(
  [=[test_interface.ClosingTheWindowWithoutATrayHost.MinimisesWhileRecordingAndQuitsOnceTheMeetingIsSaved]=]
  PROPERTIES RESOURCE_LOCK session-tray-watcher)
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_tray_lock}")

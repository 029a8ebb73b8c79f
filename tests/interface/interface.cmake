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
  add_dependencies(test_interface pelko pelko-invoke pelko_interface diarize-helper llama-helper)
endif()

add_test(NAME interface.unit
  COMMAND "${PELKO_NPM}" run --silent test:unit
  WORKING_DIRECTORY "${PELKO_FRONTEND_DIR}")
add_test(NAME interface.pages
  COMMAND "${PELKO_NPM}" run --silent test:pages
  WORKING_DIRECTORY "${PELKO_FRONTEND_DIR}")
set_tests_properties(interface.unit PROPERTIES
  ENVIRONMENT "PELKO_CONTRACT_DIR=${PELKO_CONTRACT_DIR};PELKO_PAGE_BRIDGE_DIR=${PELKO_PAGE_BRIDGE_DIR}"
  TIMEOUT 300 LABELS interface)
# The page tests open a browser page per case; on a machine busy with builds they take minutes.
set_tests_properties(interface.pages PROPERTIES
  ENVIRONMENT "PELKO_INTERFACE_DIR=${PELKO_INTERFACE_DIR};PELKO_CONTRACT_DIR=${PELKO_CONTRACT_DIR}"
  TIMEOUT 900 LABELS interface)

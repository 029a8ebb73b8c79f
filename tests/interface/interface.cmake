# The embedded interface's own tests: the C++ checks of the asset table built
# from frontend/, the interface's unit tests (Vitest) and its page tests
# (Playwright on Debian's Chromium against the built pages with a fake bridge).
if(TARGET test_interface)
  target_link_libraries(test_interface PRIVATE pelko_interface_assets OpenSSL::Crypto)
  target_compile_definitions(test_interface PRIVATE
    PELKO_INTERFACE_DIR="${PELKO_INTERFACE_DIR}" PELKO_INTERFACE_BUILT=$<BOOL:${PELKO_INTERFACE_BUILT}>)
  add_dependencies(test_interface pelko)
  if(PELKO_INTERFACE_BUILT)
    add_dependencies(test_interface pelko_interface)
  endif()
endif()

if(PELKO_INTERFACE_BUILT)
  add_test(NAME interface.unit
    COMMAND "${PELKO_NPM}" run --silent test:unit
    WORKING_DIRECTORY "${PELKO_FRONTEND_DIR}")
  add_test(NAME interface.pages
    COMMAND "${PELKO_NPM}" run --silent test:pages
    WORKING_DIRECTORY "${PELKO_FRONTEND_DIR}")
  set_tests_properties(interface.pages PROPERTIES
    ENVIRONMENT "PELKO_INTERFACE_DIR=${PELKO_INTERFACE_DIR}" TIMEOUT 300)
  set_tests_properties(interface.unit PROPERTIES TIMEOUT 300 LABELS interface)
  set_tests_properties(interface.pages PROPERTIES LABELS interface)
endif()

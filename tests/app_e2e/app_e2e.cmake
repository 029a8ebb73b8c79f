# What the end-to-end tests of the application need besides their test files:
# helpers that start the application on a profile of its own, look at its
# windows on the X display and play the desktop's tray host, and a program that
# runs the real application on a test page (the event loop never returns, so
# it cannot run inside gtest).
add_library(pelko_app_e2e_support STATIC
  "${CMAKE_CURRENT_LIST_DIR}/support/program.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/support/x11_windows.cpp"
  "${CMAKE_CURRENT_LIST_DIR}/support/tray_host.cpp")
target_compile_options(pelko_app_e2e_support PRIVATE ${PELKO_WARNINGS})
target_include_directories(pelko_app_e2e_support PUBLIC "${CMAKE_CURRENT_LIST_DIR}/support")
target_link_libraries(pelko_app_e2e_support PUBLIC pelko_base pelko_process pelko_test_support PRIVATE PkgConfig::X11 PkgConfig::XTST PkgConfig::GTK3)

pelko_embed_assets(NAME pelko_app_e2e_assets DIRS "${CMAKE_CURRENT_LIST_DIR}/page"
  SHELL_DIRS "${PELKO_PAGE_BRIDGE_DIR}"
  FUNCTION pelko::testing::app_e2e_assets STAMP "${PELKO_INTERFACE_STAMP}" DEPS pelko_framework)
add_executable(app_e2e_harness "${CMAKE_CURRENT_LIST_DIR}/harness_main.cpp")
target_compile_options(app_e2e_harness PRIVATE ${PELKO_WARNINGS})
target_link_libraries(app_e2e_harness PRIVATE pelko_shell pelko_app_e2e_assets)

if(TARGET test_app_e2e)
  target_link_libraries(test_app_e2e PRIVATE pelko_app_e2e_support)
  pelko_runs(test_app_e2e app_e2e_harness pelko pelko-invoke)
  target_compile_definitions(test_app_e2e PRIVATE PELKO_APP_E2E_HARNESS="$<TARGET_FILE:app_e2e_harness>")
endif()

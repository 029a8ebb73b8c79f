# A small program built on the framework that the window and IPC tests start as
# a child process (the event loop never returns, so it cannot run inside gtest).
# Its pages get the application's own page bridge, built with the interface.
pelko_embed_assets(NAME pelko_framework_harness_assets DIRS "${CMAKE_CURRENT_LIST_DIR}/page"
  SHELL_DIRS "${PELKO_PAGE_BRIDGE_DIR}"
  FUNCTION pelko::framework::testing::harness_assets STAMP "${PELKO_INTERFACE_STAMP}" DEPS pelko_framework)
add_executable(framework_harness "${CMAKE_CURRENT_LIST_DIR}/harness_main.cpp")
target_compile_options(framework_harness PRIVATE ${PELKO_WARNINGS})
target_link_libraries(framework_harness PRIVATE pelko_framework pelko_framework_harness_assets PkgConfig::GTK3 PkgConfig::WEBKIT)
if(TARGET test_platform_framework)
  pelko_runs(test_platform_framework framework_harness)
  target_compile_definitions(test_platform_framework PRIVATE
    PELKO_FRAMEWORK_HARNESS="$<TARGET_FILE:framework_harness>")
  target_link_libraries(test_platform_framework PRIVATE pelko_framework_harness_assets)
endif()

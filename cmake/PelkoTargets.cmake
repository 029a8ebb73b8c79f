# Helpers that turn a source folder into a static library and a test folder into a test binary.

set(PELKO_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# pelko_library(NAME <target> DIR <folder> [EXCLUDE <regex>] [DEPS ...] [PRIVATE_DEPS ...])
# DEPS are what the library's headers need (linked PUBLIC); PRIVATE_DEPS what only its sources use.
# Every .cpp directly inside DIR belongs to the library; subfolders are their own libraries.
# EXCLUDE leaves out the files of a folder that form a smaller library of their own.
function(pelko_library)
  cmake_parse_arguments(L "" "NAME;DIR;EXCLUDE" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${L_DIR}/*.cpp")
  if(L_EXCLUDE)
    list(FILTER _src EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  if(_src)
    add_library(${L_NAME} STATIC ${_src})
    target_include_directories(${L_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_options(${L_NAME} PRIVATE ${PELKO_WARNINGS})
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()
endfunction()

# pelko_tests(NAME <binary> DIR <folder> DEPS ...)
# Every *_test.cpp in DIR goes into one GoogleTest binary; each test case is its own CTest test.
function(pelko_tests)
  cmake_parse_arguments(T "" "NAME;DIR" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${T_DIR}/*_test.cpp")
  if(NOT _src)
    return()
  endif()
  add_executable(${T_NAME} ${_src})
  target_compile_options(${T_NAME} PRIVATE ${PELKO_WARNINGS})
  target_include_directories(${T_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} pelko_test_support GTest::gtest GTest::gmock)
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60
    # One variable per property: gtest_discover_tests splits a list value into
    # separate arguments, so "A;B" would turn B into a property name.
    PROPERTIES TIMEOUT 300 ENVIRONMENT "PELKO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "PELKO_BUILD_DIR=set:${PROJECT_BINARY_DIR}" ${T_PROPERTIES})
endfunction()

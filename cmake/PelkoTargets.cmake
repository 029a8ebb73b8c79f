# Helpers that turn a source folder into a static library and a test folder into a test binary.
#
# Every folder of src/ is exactly one library. A library's headers are reachable only by the
# libraries that declare it: each library offers an include folder of its own in the build tree
# that holds links to its own headers and nothing else, so an include of a header of a library
# that is not declared does not compile, and the build shows the layers.

set(PELKO_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
set(PELKO_SOURCE_ROOT "${PROJECT_SOURCE_DIR}/src")
set(PELKO_HEADER_ROOT "${PROJECT_BINARY_DIR}/include")

# pelko_library(NAME <target> DIR <folder under src/> [EXCLUDE <regex>] [PARTS <subfolder>...]
#               [DEPS ...] [PRIVATE_DEPS ...])
# DEPS are what the library's headers need (linked PUBLIC); PRIVATE_DEPS what only its sources use.
# Every .cpp and .c directly inside the folder belongs to the library; subfolders are libraries of
# their own, but for the PARTS (paths below DIR): folders of the same library, for files that use
# the library's own headers and that the library's own code calls. EXCLUDE leaves out files that
# belong to a program of the folder (its main).
function(pelko_library)
  cmake_parse_arguments(L "" "NAME;DIR;EXCLUDE" "DEPS;PRIVATE_DEPS;PARTS" ${ARGN})
  set(_dirs "${L_DIR}")
  foreach(_part IN LISTS L_PARTS)
    list(APPEND _dirs "${L_DIR}/${_part}")
  endforeach()

  # The library's own include folder: links to its headers, under their path from src/.
  set(_inc "${PELKO_HEADER_ROOT}/${L_NAME}")
  file(REMOVE_RECURSE "${_inc}")
  set(_src "")
  foreach(_d IN LISTS _dirs)
    set(_dir "${PELKO_SOURCE_ROOT}/${_d}")
    file(GLOB _part_src CONFIGURE_DEPENDS "${_dir}/*.cpp" "${_dir}/*.c")
    file(GLOB _hdr CONFIGURE_DEPENDS "${_dir}/*.hpp" "${_dir}/*.h")
    list(APPEND _src ${_part_src})
    file(MAKE_DIRECTORY "${_inc}/${_d}")
    foreach(_h IN LISTS _hdr)
      get_filename_component(_n "${_h}" NAME)
      file(CREATE_LINK "${_h}" "${_inc}/${_d}/${_n}" SYMBOLIC)
    endforeach()
  endforeach()
  if(L_EXCLUDE)
    list(FILTER _src EXCLUDE REGEX "${L_EXCLUDE}")
  endif()

  if(_src)
    add_library(${L_NAME} STATIC ${_src})
    target_include_directories(${L_NAME} PUBLIC "${_inc}")
    target_compile_options(${L_NAME} PRIVATE ${PELKO_WARNINGS})
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_include_directories(${L_NAME} INTERFACE "${_inc}")
    target_link_libraries(${L_NAME} INTERFACE ${L_DEPS})
  endif()

  # Remembered for the layer check and for the tests that compare the tree with the build.
  set_property(GLOBAL APPEND PROPERTY PELKO_LIBRARIES ${L_NAME})
  set_property(GLOBAL PROPERTY PELKO_LIBRARY_DIR_${L_NAME} ${_dirs})
  set_property(GLOBAL PROPERTY PELKO_LIBRARY_DEPS_${L_NAME} ${L_DEPS} ${L_PRIVATE_DEPS})
endfunction()

# Fails the configuration when the declared dependencies of the libraries form a cycle, and
# writes the libraries with their folders and dependencies to pelko-libraries.txt in the build
# folder ("<target> <folder> <dependency>..." a line, a line for each folder of a library of
# several), which the layout test reads.
function(pelko_check_layers)
  get_property(_libs GLOBAL PROPERTY PELKO_LIBRARIES)
  set(_lines "")
  foreach(_lib IN LISTS _libs)
    get_property(_deps GLOBAL PROPERTY PELKO_LIBRARY_DEPS_${_lib})
    get_property(_dir GLOBAL PROPERTY PELKO_LIBRARY_DIR_${_lib})
    set(_own "")
    foreach(_d IN LISTS _deps)
      if(_d IN_LIST _libs)
        list(APPEND _own "${_d}")
      endif()
    endforeach()
    set(_adj_${_lib} ${_own})
    list(JOIN _own " " _own_text)
    foreach(_d IN LISTS _dir)
      string(APPEND _lines "${_lib} ${_d} ${_own_text}\n")
    endforeach()
  endforeach()
  file(WRITE "${PROJECT_BINARY_DIR}/pelko-libraries.txt" "${_lines}")

  # Depth-first search with an explicit stack; a library met again while it is on the path
  # closes a cycle.
  foreach(_start IN LISTS _libs)
    if(DEFINED _done_${_start})
      continue()
    endif()
    set(_path ${_start})
    set(_on_${_start} 1)
    set(_next_${_start} 0)
    while(_path)
      list(GET _path -1 _top)
      list(LENGTH _adj_${_top} _n)
      if(_next_${_top} LESS _n)
        list(GET _adj_${_top} ${_next_${_top}} _child)
        math(EXPR _next_${_top} "${_next_${_top}} + 1")
        if(DEFINED _on_${_child})
          list(JOIN _path " -> " _p)
          message(FATAL_ERROR "The libraries of src/ form a cycle: ${_p} -> ${_child}")
        endif()
        if(NOT DEFINED _done_${_child})
          list(APPEND _path ${_child})
          set(_on_${_child} 1)
          set(_next_${_child} 0)
        endif()
      else()
        list(POP_BACK _path)
        unset(_on_${_top})
        set(_done_${_top} 1)
      endif()
    endwhile()
  endforeach()
endfunction()

# pelko_runs(<target> <program>...): <target> starts these programs when it runs (a test starts
# pelko-invoke, the application starts its helpers), so building <target> builds them. With Ninja
# they are inputs of <target>'s link step only: a target-level dependency would also hold back every
# compile of <target> until the programs are linked, and the programs are linked late (they need the
# whole application), which put most test compiles at the end of the build's longest chain. A
# program that is no executable (a custom target) stays a target-level dependency.
function(pelko_runs target)
  foreach(_program IN LISTS ARGN)
    get_target_property(_type ${_program} TYPE)
    if(CMAKE_GENERATOR MATCHES "Ninja" AND _type STREQUAL "EXECUTABLE")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "$<TARGET_FILE:${_program}>")
    else()
      add_dependencies(${target} ${_program})
    endif()
  endforeach()
endfunction()

# The factor that stretches every limit of the tests on a slow or busy machine
# (tests/support/test_time.hpp): PELKO_TEST_TIME_SCALE from the environment
# of the configuration, a number of at least 1 with up to two decimals. The
# tests read it from their own environment for their waits; CTest's limits,
# fixed here, are stretched by the same factor.
set(PELKO_TEST_TIME_SCALE "$ENV{PELKO_TEST_TIME_SCALE}")
if(NOT PELKO_TEST_TIME_SCALE MATCHES "^[0-9]+(\\.[0-9]+)?$" OR PELKO_TEST_TIME_SCALE LESS 1)
  set(PELKO_TEST_TIME_SCALE 1)
endif()

# pelko_scaled_seconds(<variable> <seconds>): <seconds> stretched by PELKO_TEST_TIME_SCALE.
function(pelko_scaled_seconds out seconds)
  string(REGEX MATCH "^([0-9]+)(\\.([0-9]?[0-9]?))?" _m "${PELKO_TEST_TIME_SCALE}")
  set(_whole "${CMAKE_MATCH_1}")
  set(_frac "${CMAKE_MATCH_3}00")
  string(SUBSTRING "${_frac}" 0 2 _frac)
  math(EXPR _hundredths "${_whole} * 100 + 1${_frac} - 100")
  math(EXPR _scaled "(${seconds} * ${_hundredths} + 99) / 100")
  set(${out} ${_scaled} PARENT_SCOPE)
endfunction()

# pelko_scaled_properties(<variable> <property list>): the list with every
# TIMEOUT's value stretched by PELKO_TEST_TIME_SCALE.
function(pelko_scaled_properties out)
  set(_out "")
  set(_next_is_timeout FALSE)
  foreach(_item IN LISTS ARGN)
    if(_next_is_timeout)
      pelko_scaled_seconds(_item ${_item})
      set(_next_is_timeout FALSE)
    elseif(_item STREQUAL "TIMEOUT")
      set(_next_is_timeout TRUE)
    endif()
    list(APPEND _out "${_item}")
  endforeach()
  set(${out} "${_out}" PARENT_SCOPE)
endfunction()

# pelko_tests(NAME <binary> DIR <folder> LABEL <layer> DEPS ... [PROPERTIES ...])
# Every *_test.cpp in DIR goes into one GoogleTest binary; each test case is its own CTest test.
# LABEL names the layer the binary belongs to (unit, storage, audio, engines, llm, invoke,
# window, interface), so that `ctest -L <layer>` runs one. Only `unit` runs without the test
# services (display, sound server, keyring).
function(pelko_tests)
  cmake_parse_arguments(T "" "NAME;DIR;LABEL" "DEPS;PROPERTIES" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${T_DIR}/*_test.cpp")
  if(NOT _src)
    return()
  endif()
  if(NOT T_LABEL MATCHES "^(unit|storage|audio|engines|llm|invoke|window|interface)$")
    message(FATAL_ERROR "pelko_tests(${T_NAME}): LABEL must name one layer, not '${T_LABEL}'")
  endif()
  add_executable(${T_NAME} ${_src})
  # A test program's own code is built to compile fast: what it tests are the libraries, built as
  # the product is, and line tables are enough for a failure's backtrace. Most of a test file's
  # compile time goes to optimising and describing GoogleTest's and the JSON library's templates
  # (-Og -g1 halves it). A Debug build keeps full debugging information. At -Og, GCC 12 takes every
  # std::stop_source a test makes for a read of an uninitialised value; the libraries, built at
  # -O2, keep the warning.
  target_compile_options(${T_NAME} PRIVATE ${PELKO_WARNINGS} $<$<NOT:$<CONFIG:Debug>>:-Og> $<$<NOT:$<CONFIG:Debug>>:-g1>
    $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
  target_include_directories(${T_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} pelko_test_support GTest::gtest GTest::gmock)
  pelko_scaled_seconds(_timeout 300)
  pelko_scaled_properties(_properties ${T_PROPERTIES})
  # A window test draws on a display of its own (support/own_display.hpp), so
  # tests side by side never take each other's focus or clicks.
  set(_args "")
  if(T_LABEL STREQUAL "window")
    set(_args --own-display)
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60
    EXTRA_ARGS ${_args}
    # One variable per property: gtest_discover_tests splits a list value into
    # separate arguments, so "A;B" would turn B into a property name.
    PROPERTIES TIMEOUT ${_timeout} ENVIRONMENT "PELKO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      ENVIRONMENT_MODIFICATION "PELKO_BUILD_DIR=set:${PROJECT_BINARY_DIR}"
      LABELS "${T_LABEL}" ${_properties})
endfunction()

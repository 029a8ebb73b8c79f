# Embedding folders of static web files into the executable.
#
# pelko_embed_assets(NAME <library> DIRS <folder>... [SHELL_DIRS <folder>...] FUNCTION <namespace::name>
#                    [STAMP <file>] [DEPS ...])
#
# The files of every folder are embedded together, each keyed by its path in its
# own folder; two folders may not hold the same path. The files of SHELL_DIRS are
# the shell's own (the bridge's page script): keyed by their bare path
# ("page-bridge.js"), which no URL reaches, and not among the script hashes. STAMP names a file that a
# build step touches after it wrote the folders that do not exist yet when CMake
# runs; the files found at configure time are dependencies too.
#
# Every file under the folders is brotli-compressed at build time into one blob that the
# generated library carries (assembler .incbin); the library defines
# `pelko::framework::AssetTable <FUNCTION>()` (declare it where it is used): the
# files keyed by URL path ("/index.html") or bare path (the shell's own), the SHA-256 source expressions of every
# script file and of each HTML page's inline scripts for the content-security policy.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)

set(PELKO_EMBED_TOOL_SOURCE "${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp")

function(pelko_embed_assets)
  cmake_parse_arguments(E "" "NAME;FUNCTION;STAMP" "DIRS;SHELL_DIRS;DEPS" ${ARGN})
  if(NOT TARGET pelko_embed_assets_tool)
    add_executable(pelko_embed_assets_tool "${PELKO_EMBED_TOOL_SOURCE}")
    target_compile_options(pelko_embed_assets_tool PRIVATE ${PELKO_WARNINGS})
    target_link_libraries(pelko_embed_assets_tool PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)
  endif()
  set(_files "${E_STAMP}")
  foreach(_dir IN LISTS E_DIRS E_SHELL_DIRS)
    if(EXISTS "${_dir}")
      file(GLOB_RECURSE _found CONFIGURE_DEPENDS "${_dir}/*")
      list(APPEND _files ${_found})
    elseif(NOT E_STAMP)
      message(FATAL_ERROR "pelko_embed_assets: folder ${_dir} does not exist")
    endif()
  endforeach()
  set(_shell_args "")
  foreach(_dir IN LISTS E_SHELL_DIRS)
    list(APPEND _shell_args --shell "${_dir}")
  endforeach()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}")
  add_custom_command(
    OUTPUT "${_out}.cpp" "${_out}.bin"
    COMMAND pelko_embed_assets_tool "${E_FUNCTION}" "${_out}.cpp" "${_out}.bin" "${E_NAME}" ${E_DIRS} ${_shell_args}
    DEPENDS pelko_embed_assets_tool ${_files}
    COMMENT "Embedding the files of ${E_NAME}"
    VERBATIM)
  set_source_files_properties("${_out}.cpp" PROPERTIES OBJECT_DEPENDS "${_out}.bin")
  add_library(${E_NAME} STATIC "${_out}.cpp")
  target_link_libraries(${E_NAME} PUBLIC ${E_DEPS})
endfunction()

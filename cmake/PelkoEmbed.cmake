# Embedding a folder of static web files into the executable.
#
# pelko_embed_assets(NAME <library> DIR <folder> FUNCTION <namespace::name> [STAMP <file>] [DEPS ...])
#
# STAMP names a file that a build step touches after it wrote DIR (the folder
# then need not exist yet when CMake runs); without it the files of DIR found at
# configure time are the dependencies.
#
# Every file under DIR is brotli-compressed at build time into one blob that the
# generated library carries (assembler .incbin); the library defines
# `pelko::framework::AssetTable <FUNCTION>()` (declare it where it is used): the
# files keyed by URL path ("/index.html"), the SHA-256 source expressions of every
# script file and of each HTML page's inline scripts for the content-security policy.

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)

set(PELKO_EMBED_TOOL_SOURCE "${CMAKE_CURRENT_LIST_DIR}/embed_assets.cpp")

function(pelko_embed_assets)
  cmake_parse_arguments(E "" "NAME;DIR;FUNCTION;STAMP" "DEPS" ${ARGN})
  if(NOT TARGET pelko_embed_assets_tool)
    add_executable(pelko_embed_assets_tool "${PELKO_EMBED_TOOL_SOURCE}")
    target_compile_options(pelko_embed_assets_tool PRIVATE ${PELKO_WARNINGS})
    target_link_libraries(pelko_embed_assets_tool PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)
  endif()
  if(E_STAMP)
    set(_files "${E_STAMP}")
  elseif(NOT EXISTS "${E_DIR}")
    message(FATAL_ERROR "pelko_embed_assets: folder ${E_DIR} does not exist")
  else()
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS "${E_DIR}/*")
  endif()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${E_NAME}")
  add_custom_command(
    OUTPUT "${_out}.cpp" "${_out}.bin"
    COMMAND pelko_embed_assets_tool "${E_DIR}" "${E_FUNCTION}" "${_out}.cpp" "${_out}.bin" "${E_NAME}"
    DEPENDS pelko_embed_assets_tool ${_files}
    COMMENT "Embedding the files of ${E_DIR}"
    VERBATIM)
  set_source_files_properties("${_out}.cpp" PROPERTIES OBJECT_DEPENDS "${_out}.bin")
  add_library(${E_NAME} STATIC "${_out}.cpp")
  target_link_libraries(${E_NAME} PUBLIC ${E_DEPS})
endfunction()

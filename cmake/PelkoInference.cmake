# whisper.cpp and llama.cpp's library, built from the source tree that scripts/setup
# unpacks under .deps/whisper.cpp, as static libraries on one ggml.
#
# Targets for our code: `whisper` (whisper.h) and `llama` (llama.h). ggml's own
# targets (`ggml`, with ggml.h and gguf.h) are there for the test-model generators.
# Their sources are third-party code: they are built with their own flags and
# standard, their warnings never fail our build, and their headers are included
# as system headers.

set(PELKO_WHISPER_DIR "${PELKO_DEPS_DIR}/whisper.cpp")
if(NOT EXISTS "${PELKO_WHISPER_DIR}/include/whisper.h" OR NOT EXISTS "${PELKO_WHISPER_DIR}/examples/talk-llama/llama.h")
  message(FATAL_ERROR "whisper.cpp source tree not found under ${PELKO_WHISPER_DIR}: run scripts/setup")
endif()

block()
  # Options of the tree, as normal variables (their option() calls keep them).
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  set(CMAKE_CXX_STANDARD 17)
  set(CMAKE_CXX_EXTENSIONS OFF)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  # Every user builds from source on the machine that runs it.
  set(GGML_NATIVE ON)
  set(GGML_CPU ON)
  # Whisper runs on a Vulkan device when the machine has one (the CPU
  # otherwise); scripts/setup installs the headers and the shader compiler.
  set(GGML_VULKAN ON)
  set(GGML_BACKEND_DL OFF)
  set(GGML_CPU_ALL_VARIANTS OFF)
  # Our build already compiles through ccache.
  set(GGML_CCACHE OFF)
  set(GGML_BUILD_TESTS OFF)
  set(GGML_BUILD_EXAMPLES OFF)
  set(GGML_FATAL_WARNINGS OFF)
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_EXAMPLES OFF)
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_SDL2 OFF)
  set(WHISPER_CURL OFF)
  set(WHISPER_FATAL_WARNINGS OFF)
  set(WHISPER_ALL_WARNINGS OFF)
  set(GGML_ALL_WARNINGS OFF)
  # Third-party code is compiled here, not debugged: no debugging information
  # in the default RelWithDebInfo build (writing it is a good part of the
  # compile time, and the Vulkan back end's one large file is on the build's
  # longest chain) and no warnings we would not act on.
  string(APPEND CMAKE_C_FLAGS " -w")
  string(APPEND CMAKE_CXX_FLAGS " -w")
  string(APPEND CMAKE_C_FLAGS_RELWITHDEBINFO " -g0")
  string(APPEND CMAKE_CXX_FLAGS_RELWITHDEBINFO " -g0")
  add_subdirectory("${PELKO_WHISPER_DIR}" "${PROJECT_BINARY_DIR}/third_party/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)

  # llama.cpp's library from the sources the tree carries for its talk-llama example.
  set(_llama_dir "${PELKO_WHISPER_DIR}/examples/talk-llama")
  file(GLOB _llama_src CONFIGURE_DEPENDS "${_llama_dir}/llama*.cpp" "${_llama_dir}/unicode*.cpp" "${_llama_dir}/models/*.cpp")
  list(FILTER _llama_src EXCLUDE REGEX "/talk-llama\\.cpp$")
  add_library(llama STATIC ${_llama_src})
  # Only llama.h is offered to users of the library; the sources see their whole folder.
  set(_llama_public "${PROJECT_BINARY_DIR}/third_party/llama-include")
  configure_file("${_llama_dir}/llama.h" "${_llama_public}/llama.h" COPYONLY)
  target_include_directories(llama PRIVATE "${_llama_dir}")
  target_include_directories(llama SYSTEM PUBLIC "${_llama_public}")
  # As ggml's own sources: no warnings, no debugging information.
  target_compile_options(llama PRIVATE -w $<$<CONFIG:RelWithDebInfo>:-g0>)
  target_link_libraries(llama PUBLIC ggml)
  set_target_properties(llama PROPERTIES CXX_STANDARD 17 POSITION_INDEPENDENT_CODE ON)
endblock()

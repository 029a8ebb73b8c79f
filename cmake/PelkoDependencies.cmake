# Every third-party dependency, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# What the program needs while its window starts is linked in where Debian ships the static
# archive (SQLCipher, libsodium, libarchive): every shared library costs start-up time in the
# dynamic loader. Their own dependencies stay shared. Libraries needed only later (libcurl, ONNX
# Runtime, the tray and notification libraries, libsndfile) are not linked: the code that uses
# them loads them on first use (platform/base/shared_library.hpp), from their headers only here.
#   pelko_static_archive(<target> <pkg-config prefix> <library name>)
function(pelko_static_archive target prefix name)
  find_library(${prefix}_ARCHIVE NAMES lib${name}.a REQUIRED)
  set(_others ${${prefix}_STATIC_LIBRARIES})
  list(REMOVE_ITEM _others ${name})
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${${prefix}_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${prefix}_CFLAGS_OTHER})
  target_link_libraries(${target} INTERFACE "${${prefix}_ARCHIVE}" ${_others} Threads::Threads)
endfunction()

# A library's headers without linking it, for one loaded on first use.
function(pelko_headers_only target imported)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE $<TARGET_PROPERTY:${imported},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} INTERFACE $<TARGET_PROPERTY:${imported},INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(${target} INTERFACE $<TARGET_PROPERTY:${imported},INTERFACE_COMPILE_OPTIONS>)
endfunction()

pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher>=3.45)  # pkg-config reports the SQLite version (SQLCipher 4.6 is on SQLite 3.46)
pelko_static_archive(pelko_sqlcipher SQLCIPHER sqlcipher)
target_compile_definitions(pelko_sqlcipher INTERFACE SQLITE_HAS_CODEC)
pelko_headers_only(pelko_curl_headers CURL::libcurl)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pelko_headers_only(pelko_appindicator_headers PkgConfig::APPINDICATOR)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pelko_headers_only(pelko_libnotify_headers PkgConfig::LIBNOTIFY)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pelko_headers_only(pelko_sndfile_headers PkgConfig::SNDFILE)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Redaction tells phone numbers from the other numbers of a transcript with
# libphonenumber's matcher (Debian ships no pkg-config file for it).
find_library(PHONENUMBER_LIBRARY NAMES phonenumber REQUIRED)
find_path(PHONENUMBER_INCLUDE_DIR phonenumbers/phonenumbermatcher.h REQUIRED)
add_library(pelko_phonenumber INTERFACE)
target_include_directories(pelko_phonenumber SYSTEM INTERFACE ${PHONENUMBER_INCLUDE_DIR})
target_link_libraries(pelko_phonenumber INTERFACE ${PHONENUMBER_LIBRARY})
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pelko_static_archive(pelko_libarchive LIBARCHIVE archive)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)  # minisign signatures of updates (Ed25519, BLAKE2b)
pelko_static_archive(pelko_sodium SODIUM sodium)

# Standalone Asio is header only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(pelko_asio INTERFACE)
target_include_directories(pelko_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(pelko_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(pelko_asio INTERFACE Threads::Threads)

# cpp-httplib (tests only); Debian builds it as a library.
find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# ONNX Runtime 1.21.0 (headers and library of one release), installed by scripts/setup under .deps/onnxruntime.
set(PELKO_DEPS_DIR "${PROJECT_SOURCE_DIR}/.deps" CACHE PATH "Dependencies installed by scripts/setup")
set(ORT_DIR "${PELKO_DEPS_DIR}/onnxruntime")
if(NOT EXISTS "${ORT_DIR}/lib/libonnxruntime.so.1" OR NOT EXISTS "${ORT_DIR}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime not found under ${ORT_DIR}: run scripts/setup")
endif()
add_library(pelko_onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(pelko_onnxruntime PROPERTIES
  IMPORTED_LOCATION "${ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ORT_DIR}/include"
  INTERFACE_INCLUDE_DIRECTORIES "${ORT_DIR}/include")
# Programs of the build find the runtime they load (the package's launcher sets LD_LIBRARY_PATH).
list(APPEND CMAKE_BUILD_RPATH "${ORT_DIR}/lib")
# The application loads the runtime on first use (platform/onnx): headers only, and the C++
# interface waits to be given the function table.
pelko_headers_only(pelko_onnxruntime_api pelko_onnxruntime)
target_compile_definitions(pelko_onnxruntime_api INTERFACE ORT_API_MANUAL_INIT)
set(PELKO_VAD_MODEL "${PELKO_DEPS_DIR}/models/silero_vad_legacy.onnx")

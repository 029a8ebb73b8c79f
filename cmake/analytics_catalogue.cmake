# Writes a copy of the analytics catalogue from its one source (run with
# cmake -P):
#   CATALOGUE  src/analytics/catalogue.json
#   CPP_OUT    the C++ source that embeds the file's text for the back end, or
#   TS_OUT     the interface's module that exports the same document
# A file that is not a JSON object fails the build here; the back end's own
# reading of it is checked by the analytics tests.

if(NOT DEFINED CATALOGUE OR (NOT DEFINED CPP_OUT AND NOT DEFINED TS_OUT))
  message(FATAL_ERROR "analytics_catalogue.cmake needs -DCATALOGUE=... and -DCPP_OUT=... or -DTS_OUT=...")
endif()

file(READ "${CATALOGUE}" _json)
string(JSON _type ERROR_VARIABLE _error TYPE "${_json}")
if(_error OR NOT _type STREQUAL "OBJECT")
  message(FATAL_ERROR "${CATALOGUE} is not a JSON object: ${_error}")
endif()
set(_delimiter "pelko_catalogue")
string(FIND "${_json}" ")${_delimiter}\"" _clash)
if(NOT _clash EQUAL -1)
  message(FATAL_ERROR "${CATALOGUE} holds the text that ends the embedded string")
endif()

if(DEFINED CPP_OUT)
file(WRITE "${CPP_OUT}"
  "// Written by the build from src/analytics/catalogue.json; edit that file.\n"
  "#include <string_view>\n\n"
  "namespace pelko::analytics {\n"
  "extern const std::string_view kCatalogueJson;\n"
  "const std::string_view kCatalogueJson = R\"${_delimiter}(${_json})${_delimiter}\";\n"
  "}  // namespace pelko::analytics\n")
endif()

if(DEFINED TS_OUT)
# "as const" must follow the closing brace on its line, or TypeScript ends the statement there.
string(STRIP "${_json}" _ts_json)
file(WRITE "${TS_OUT}"
  "// Written by the build from src/analytics/catalogue.json; edit that file.\n"
  "export const analyticsCatalogue = ${_ts_json} as const;\n")
endif()

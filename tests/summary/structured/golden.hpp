#pragma once
// The golden files of the structured reply tests and the template they were
// made from.

#include <fstream>
#include <sstream>
#include <string>

#include "summary/templates/loader.hpp"

namespace pelko::summary::testing {

// The bytes of tests/fixtures/summary/<name>.
inline std::string golden(const std::string& name) {
  std::ifstream in(std::string(PELKO_SOURCE_DIR) + "/tests/fixtures/summary/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline templates::Template standard_template() { return templates::load_template("standard_meeting", {}).value(); }

}  // namespace pelko::summary::testing

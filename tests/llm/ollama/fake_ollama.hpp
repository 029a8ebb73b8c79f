#pragma once
// A stand-in for the `ollama` program: a shell script of that name in a
// folder of its own, to put on the search path of the listing.

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace pelko::ollama::testing {

class FakeOllamaProgram {
 public:
  // `body` runs under /bin/sh with the program's arguments in "$@".
  explicit FakeOllamaProgram(const std::string& body) : dir_("pelko-fake-ollama") {
    const auto path = dir_.file("ollama");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // A search path holding only the stand-in (and the tools its script uses).
  std::string search_path() const { return dir_.path().string() + ":/usr/bin:/bin"; }
  std::filesystem::path file(const std::string& name) const { return dir_.file(name); }

 private:
  pelko::testing::TempDir dir_;
};

}  // namespace pelko::ollama::testing

namespace pelko::ollama::testing {

// The error text of a result, or "<succeeded>".
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<succeeded>") : std::string(r.error().message());
}

}  // namespace pelko::ollama::testing

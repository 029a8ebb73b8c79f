// pelko-interface-contract <file>: a build step that writes the interface's
// contract (interface_contract.hpp) to <file>. A file that holds it already is
// left untouched, so that the interface is built again only when the
// contract changed.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/interface_contract.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <commands.generated.ts>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const std::string text = pelko::interface_contract_module();
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream held;
    held << in.rdbuf();
    if (in.is_open() && held.str() == text) return 0;
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::filesystem::path partial = file;
  partial += ".partial";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "pelko-interface-contract: cannot write %s\n", partial.c_str());
    return 1;
  }
  std::filesystem::rename(partial, file, ec);
  if (ec) {
    std::fprintf(stderr, "pelko-interface-contract: cannot write %s: %s\n", file.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}

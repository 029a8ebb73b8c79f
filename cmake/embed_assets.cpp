// Build tool: turns folders of static web files into a blob of brotli-compressed
// bodies and a C++ source with the lookup table and the script hashes.
//
//   pelko_embed_assets_tool <namespace::function> <out.cpp> <out.bin> <symbol-stem> [--shell] <folder>...
//
// The files of a folder after --shell are the shell's own: keyed by their bare
// path ("page-bridge.js"), which no URL path resolves to, and left out of the
// script hashes, so that no page can load them.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  std::size_t offset = 0;
  std::size_t compressed = 0;
  std::size_t size = 0;
  std::vector<std::string> inline_hashes;  // HTML pages only
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  return out.str();
}

std::string sha256_source(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t out_size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The text of each non-empty inline <script> element, exactly as stored between its tags.
std::vector<std::string> inline_scripts(const std::string& html) {
  const std::string low = lower(html);
  std::vector<std::string> scripts;
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t after = pos + 7;
    if (after < low.size() && !std::isspace(static_cast<unsigned char>(low[after])) && low[after] != '>' &&
        low[after] != '/') {
      pos = after;
      continue;
    }
    // End of the opening tag, skipping quoted attribute values.
    std::size_t i = after;
    char quote = 0;
    for (; i < low.size(); ++i) {
      const char c = low[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= low.size()) break;
    const std::size_t body = i + 1;
    const std::size_t end = low.find("</script", body);
    if (end == std::string::npos) break;
    if (end > body) scripts.push_back(html.substr(body, end - body));
    pos = end + 8;
  }
  return scripts;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// The blob's path goes into an assembler string inside a C++ string literal.
std::string asm_string(const std::string& s) {
  if (s.find_first_of("\"\\\n") != std::string::npos) throw std::runtime_error("unsupported characters in " + s);
  return s;
}

bool has_ext(const std::string& key, std::initializer_list<std::string_view> exts) {
  const std::string low = lower(key);
  return std::any_of(exts.begin(), exts.end(), [&](std::string_view e) { return low.ends_with(e); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: " << argv[0]
              << " <namespace::function> <out.cpp> <out.bin> <symbol-stem> [--shell] <folder>...\n";
    return 2;
  }
  try {
    const std::string function = argv[1];
    const fs::path out_cpp = argv[2];
    const fs::path out_bin = fs::absolute(argv[3]);
    std::string stem = argv[4];
    for (char& c : stem) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }

    std::vector<std::pair<std::string, fs::path>> files;
    std::string roots;
    bool shell = false;
    for (int i = 5; i < argc; ++i) {
      if (std::string_view(argv[i]) == "--shell") {
        shell = true;
        continue;
      }
      const fs::path root = fs::canonical(argv[i]);
      roots += (roots.empty() ? "" : ", ") + root.string();
      for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) continue;
        files.emplace_back((shell ? "" : "/") + fs::relative(item.path(), root).generic_string(), item.path());
      }
      shell = false;
    }
    std::sort(files.begin(), files.end());
    for (std::size_t i = 1; i < files.size(); ++i) {
      if (files[i].first == files[i - 1].first) {
        throw std::runtime_error(files[i].first + " is in two folders: " + files[i - 1].second.string() + " and " +
                                 files[i].second.string());
      }
    }

    std::string blob;
    std::vector<Entry> entries;
    std::vector<std::string> global_hashes;
    for (const auto& [key, path] : files) {
      const std::string data = read_file(path);
      const std::string packed = compress(data);
      Entry e{key, blob.size(), packed.size(), data.size(), {}};
      blob += packed;
      const bool served = key.starts_with('/');
      if (served && has_ext(key, {".js", ".mjs"})) global_hashes.push_back(sha256_source(data));
      if (served && has_ext(key, {".html", ".htm"})) {
        for (const auto& script : inline_scripts(data)) e.inline_hashes.push_back(sha256_source(script));
      }
      entries.push_back(std::move(e));
    }

    {
      std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
      bin.write(blob.data(), static_cast<std::streamsize>(blob.size()));
      if (!bin) throw std::runtime_error("cannot write " + out_bin.string());
    }

    const std::size_t split = function.rfind("::");
    const std::string ns = split == std::string::npos ? "" : function.substr(0, split);
    const std::string name = split == std::string::npos ? function : function.substr(split + 2);
    const std::string symbol = "pelko_embedded_" + stem;

    std::ostringstream cpp;
    cpp << "// Generated from " << roots << " by pelko_embed_assets; do not edit.\n"
        << "#include \"platform/framework/assets.hpp\"\n\n"
        << "__asm__(\".section .rodata." << symbol << ",\\\"a\\\"\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \".global " << symbol << "\\n\"\n"
        << "        \".hidden " << symbol << "\\n\"\n"
        << "        \"" << symbol << ":\\n\"\n"
        << "        \".incbin \\\"" << asm_string(out_bin.string()) << "\\\"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".previous\\n\");\n"
        << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
        << "namespace {\n"
        << "using pelko::framework::EmbeddedAsset;\n"
        << "using pelko::framework::PageScriptHashes;\n";
    cpp << "const EmbeddedAsset kAssets[] = {\n";
    for (const auto& e : entries) {
      cpp << "    {" << cpp_string(e.key) << ", " << e.offset << "u, " << e.compressed << "u, " << e.size << "u},\n";
    }
    if (entries.empty()) cpp << "    {\"\", 0u, 0u, 0u},\n";
    cpp << "};\n";
    cpp << "const std::string_view kGlobalHashes[] = {\n";
    for (const auto& h : global_hashes) cpp << "    " << cpp_string(h) << ",\n";
    if (global_hashes.empty()) cpp << "    \"\",\n";
    cpp << "};\n";
    std::vector<std::size_t> pages;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].inline_hashes.empty()) continue;
      pages.push_back(i);
      cpp << "const std::string_view kPage" << i << "[] = {\n";
      for (const auto& h : entries[i].inline_hashes) cpp << "    " << cpp_string(h) << ",\n";
      cpp << "};\n";
    }
    cpp << "const PageScriptHashes kPages[] = {\n";
    for (const std::size_t i : pages) cpp << "    {" << cpp_string(entries[i].key) << ", kPage" << i << "},\n";
    if (pages.empty()) cpp << "    {\"\", {}},\n";
    cpp << "};\n"
        << "}  // namespace\n\n";
    if (!ns.empty()) cpp << "namespace " << ns << " {\n";
    cpp << "pelko::framework::AssetTable " << name << "() {\n"
        << "  return pelko::framework::AssetTable(" << symbol << ",\n"
        << "      std::span<const EmbeddedAsset>(kAssets, " << entries.size() << "),\n"
        << "      std::span<const std::string_view>(kGlobalHashes, " << global_hashes.size() << "),\n"
        << "      std::span<const PageScriptHashes>(kPages, " << pages.size() << "));\n"
        << "}\n";
    if (!ns.empty()) cpp << "}  // namespace " << ns << "\n";

    const std::string text = cpp.str();
    std::ofstream out(out_cpp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + out_cpp.string());
    std::cout << "embedded " << entries.size() << " files (" << blob.size() << " bytes compressed)\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "pelko_embed_assets_tool: " << e.what() << "\n";
    return 1;
  }
}

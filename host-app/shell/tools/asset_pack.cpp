// tunevane-asset-pack FRONTEND_DIR OUTPUT.cpp
//
// Turns the front-end folder into the asset index compiled into the program: one brotli
// stream per file under its "/"-rooted path, a perfect-hash slot table over the keys,
// the SHA-256 hash source of every script file, and the hash sources of each page's
// inline scripts. Runs at build time only.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "asset_index_data.hpp"

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string key;
  std::string bytes;
  std::string compressed;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + path.string());
  return out.str();
}

std::string brotli(const std::string& bytes) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  char b64[64];
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(b64, static_cast<size_t>(n)) + "'";
}

// The bodies of a page's inline scripts: <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) {
    size_t tag_end = html.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = html.substr(pos, tag_end - pos);
    size_t close = html.find("</script>", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return scripts;
}

// The smallest seed under which every key lands in a slot of its own.
uint32_t find_seed(const std::vector<Asset>& assets, size_t slots) {
  for (uint32_t seed = 0; seed < 1000000; ++seed) {
    std::vector<bool> used(slots, false);
    bool ok = true;
    for (const Asset& a : assets) {
      size_t s = tunevane::shell::detail::slot_hash(a.key, seed) & (slots - 1);
      if (used[s]) {
        ok = false;
        break;
      }
      used[s] = true;
    }
    if (ok) return seed;
  }
  throw std::runtime_error("no perfect hash seed found");
}

std::string cxx_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tunevane-asset-pack FRONTEND_DIR OUTPUT.cpp\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    std::vector<Asset> assets;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::string rel = fs::relative(entry.path(), root).generic_string();
      if (rel.empty() || rel[0] == '.') continue;  // editor and tool files stay out
      Asset a{"/" + rel, read_file(entry.path()), {}};
      a.compressed = brotli(a.bytes);
      assets.push_back(std::move(a));
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& x, const Asset& y) { return x.key < y.key; });
    size_t slots = 1;
    while (slots < 2 * assets.size()) slots <<= 1;
    uint32_t seed = find_seed(assets, slots);

    std::vector<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    for (const Asset& a : assets) {
      if (a.key.size() > 3 && a.key.ends_with(".js")) script_hashes.push_back(hash_source(a.bytes));
      if (a.key.ends_with(".html")) {
        auto& list = page_hashes[a.key];
        for (const std::string& s : inline_scripts(a.bytes)) list.push_back(hash_source(s));
      }
    }

    std::ostringstream out;
    out << "// Generated by tunevane-asset-pack from the front-end folder. Do not edit.\n"
        << "#include \"asset_index_data.hpp\"\n\nnamespace tunevane::shell::detail {\nnamespace {\n";
    for (size_t i = 0; i < assets.size(); ++i) {
      out << "// " << assets[i].key << ": " << assets[i].bytes.size() << " bytes served\n";
      out << "const uint8_t kData" << i << "[] = {";
      write_bytes(out, assets[i].compressed);
      out << "};\n";
    }
    out << "const AssetEntry kEntries[] = {\n";
    for (size_t i = 0; i < assets.size(); ++i)
      out << "    {" << cxx_string(assets[i].key) << ", {kData" << i << ", sizeof kData" << i << "}},\n";
    out << "};\n";
    std::vector<int> table(slots, -1);
    for (size_t i = 0; i < assets.size(); ++i) table[tunevane::shell::detail::slot_hash(assets[i].key, seed) & (slots - 1)] = static_cast<int>(i);
    out << "const int16_t kSlots[] = {";
    for (int v : table) out << v << ",";
    out << "};\n";
    out << "const std::string_view kScriptHashes[] = {";
    for (const auto& h : script_hashes) out << cxx_string(h) << ",";
    out << "};\n";
    size_t page_index = 0;
    for (const auto& [page, hashes] : page_hashes) {
      out << "const std::string_view kPageHashes" << page_index++ << "[] = {";
      for (const auto& h : hashes) out << cxx_string(h) << ",";
      out << "\"\"};\n";  // a sentinel keeps empty lists well-formed
    }
    out << "const PageHashes kPages[] = {\n";
    page_index = 0;
    for (const auto& [page, hashes] : page_hashes) {
      out << "    {" << cxx_string(page) << ", {kPageHashes" << page_index++ << ", " << hashes.size() << "}},\n";
    }
    out << "};\n}  // namespace\n\n"
        << "const AssetTable kAssetTable = {\n"
        << "    {kEntries, " << assets.size() << "},\n"
        << "    {kSlots, " << slots << "},\n"
        << "    " << seed << "u,\n"
        << "    {kScriptHashes, " << script_hashes.size() << "},\n"
        << "    {kPages, " << page_hashes.size() << "},\n};\n\n"
        << "}  // namespace tunevane::shell::detail\n";

    // Write only on change, so an unchanged front end rebuilds nothing.
    const fs::path target = argv[2];
    std::string text = out.str();
    if (!fs::exists(target) || read_file(target) != text) {
      std::ofstream file(target, std::ios::binary | std::ios::trunc);
      file << text;
      if (!file) throw std::runtime_error("cannot write " + target.string());
    }
  } catch (const std::exception& e) {
    std::cerr << "tunevane-asset-pack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

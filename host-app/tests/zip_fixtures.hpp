// Zip packages for the cloud stem tests, written by Python's zipfile so that the
// program's reader meets an archive it did not write itself, and read back the same way.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stem_test_support.hpp"

namespace tunevane::app::testing {

struct Member {
  std::string name;
  std::string data;
  bool folder = false;  // marked a folder by its mode, whatever its name
};

inline std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

inline std::string python(const std::string& code, const std::vector<std::string>& args) {
  std::string cmd = "python3 -c '" + code + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  EXPECT_EQ(::pclose(p), 0) << cmd << "\n" << out;
  return out;
}

// Members stored (not compressed), so a rewrite visibly changes the method.
inline void make_zip(const std::filesystem::path& path, const std::vector<Member>& members) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : members) list.push_back({m.name, hex(m.data), m.folder});
  std::filesystem::create_directories(path.parent_path());
  write_file(path.string() + ".members", list.dump());
  python("import json,sys,zipfile\n"
         "z=zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_STORED)\n"
         "for n,d,f in json.load(open(sys.argv[2])):\n"
         " i=zipfile.ZipInfo(n,(2001,2,3,4,5,6))\n"
         " if f: i.external_attr=0o40755<<16|16\n"
         " z.writestr(i,bytes.fromhex(d))\n"
         "z.close()",
         {path.string(), path.string() + ".members"});
  std::filesystem::remove(path.string() + ".members");
}

using MemberList = std::vector<std::pair<std::string, std::string>>;  // name, hex data

// The members as Python reads them.
inline MemberList zip_members(const std::filesystem::path& path) {
  return nlohmann::json::parse(python("import json,sys,zipfile\n"
                                      "z=zipfile.ZipFile(sys.argv[1])\n"
                                      "print(json.dumps([[i.filename,z.read(i).hex()] for i in z.infolist()]))",
                                      {path.string()}))
      .get<MemberList>();
}

inline std::vector<std::string> zip_names(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (auto& m : zip_members(path)) out.push_back(m.first);
  return out;
}

}  // namespace tunevane::app::testing

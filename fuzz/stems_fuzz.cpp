// What the cloud stem service sends back: the answer of a JSON call (a status, whether
// the body broke off, the body) with the job record's package name read from it, and the
// package itself, read, renamed by the package's rules and written anew as a retitle
// does. The first byte picks which; for a package it also picks the package's file name.
// Any crash or sanitizer report is a finding; so is a package name that leaves its
// folder, an error answered for a 2xx JSON body, a rewritten package that does not read
// back as the members it was given, under their new names, and a refused rewrite that
// did not leave the package as it was.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "net/http_client.hpp"
#include "scratch_dir.hpp"
#include "stems/package_files.hpp"
#include "stems/package_rewrite.hpp"
#include "stems/stem_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tunevane::app;
using tunevane::fuzzing::finding;

constexpr std::string_view kPackageNames[] = {"QB-0007 - ABBA - Waterloo.zip", "out.zip", "Waterloo", ".zip"};

void service_answer(std::string_view input) {
  if (input.size() < 3) return;
  tunevane::net::HttpResponse response;
  response.status = 100 + (static_cast<uint8_t>(input[0]) << 8 | static_cast<uint8_t>(input[1])) % 500;
  response.body_failed = input[2] & 1;
  if (response.body_failed) response.body_error = "the answer broke off";
  response.body.assign(input.substr(3));
  auto value = parse_service_response(response);
  if (!value.ok()) {
    if (value.error().empty()) finding("a refused answer without a reason", input);
    return;
  }
  if (response.body_failed || response.status < 200 || response.status > 299)
    finding("a failed or broken answer read as a value", input);
  const std::optional<std::string> name = remote_file_name(*value);
  if (!name) return;
  if (name->empty() || *name == "." || *name == ".." || name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    finding("a package name leaves its folder", input);
}

const fs::path& package_folder() {
  static const tunevane::fuzzing::ScratchDir dir("stems");
  return dir.path();
}

// The package's bytes unchanged and nothing beside it.
bool left_as_it_was(const fs::path& folder, const fs::path& file, std::string_view bytes) {
  std::ifstream in(file, std::ios::binary);
  const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t files = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++files;
  return now == bytes && files == 1;
}

void package(std::string_view name, std::string_view bytes) {
  const fs::path folder = package_folder();
  tunevane::fuzzing::clear_folder(folder);
  const fs::path file = folder / name;
  tunevane::fuzzing::write_file(file, bytes);
  auto entries = read_package_entries(file);
  // The retitle rewrites only a package holding its CD+G stream, never one of no members
  // (which the archive reader does not take back as a zip at all).
  if (!entries.ok() || entries->empty()) return;
  std::vector<std::string> names = new_member_names(file, *entries);
  if (names.size() != entries->size()) finding("the new names are not one for each member", bytes);
  std::vector<PackageEntry> renamed = *entries;
  for (size_t i = 0; i < renamed.size(); ++i) renamed[i].name = names[i];
  if (!rewrite_package_zip(file, renamed).ok()) {
    if (!left_as_it_was(folder, file, bytes)) finding("a refused rewrite did not leave the package as it was", bytes);
    return;
  }
  auto again = read_package_entries(file);
  if (!again.ok()) finding("a rewritten package cannot be read", bytes);
  if (again->size() != renamed.size()) finding("a rewritten package lost or gained members", bytes);
  for (size_t i = 0; i < renamed.size(); ++i) {
    if ((*again)[i].name != renamed[i].name || (*again)[i].data != renamed[i].data)
      finding("a rewritten member does not read back", bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0)
    service_answer(rest);
  else
    package(kPackageNames[(data[0] >> 1) % std::size(kPackageNames)], rest);
  return 0;
}

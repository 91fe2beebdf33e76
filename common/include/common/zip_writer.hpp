// Writing zip archives that every common reader takes back (Info-ZIP, Python's zipfile,
// libarchive): Deflate members made on Unix with mode 0100644, the UTF-8 flag on names
// that are not ASCII, no Zip64 records. Through libarchive; any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace tunevane {

struct ZipMemberSource {
  std::string name;             // the member's name inside the archive, bytes as given
  std::filesystem::path path;  // the file whose bytes become the member
  // When set, these bytes become the member instead of a file's.
  const std::vector<uint8_t>* bytes = nullptr;
  // A folder entry (mode 0755, no data): `name` is written as given, its "/" included.
  bool directory = false;
};

// Writes the members in order to the open descriptor `fd` and finishes the archive; the
// descriptor stays open. Files are made on Unix with mode 0100644, folders 040755. Sources are streamed, never held whole. Every member carries
// `mtime`. A source larger than 4 GiB fails, since no Zip64 record is written; a member
// without a name fails before anything is written.
Status write_zip_members(int fd, const std::vector<ZipMemberSource>& members, std::time_t mtime);

}  // namespace tunevane

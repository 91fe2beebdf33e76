// Reading zip archives through libarchive: stored, deflate, bzip2, zstd and Zip64
// entries. Encrypted entries are reported, never decrypted. Any thread; each call opens
// the archive on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

struct archive;
struct archive_entry;

namespace tunevane {

// libarchive hands member names over in the calling thread's locale charset and gives
// none at all for a name that charset cannot hold, which in the C locale is any name
// that is not ASCII. While one of these lives, the calling thread converts as UTF-8, so
// names arrive whole whatever locale the process runs in. Open, walk and free a reader
// inside one. Any thread; affects only its own.
class ZipNameScope {
 public:
  ZipNameScope();
  ~ZipNameScope();
  ZipNameScope(const ZipNameScope&) = delete;
  ZipNameScope& operator=(const ZipNameScope&) = delete;

 private:
  void* previous_;  // the thread's locale_t before
};

// The member's name as UTF-8, or its bytes as stored when they are not UTF-8 (old
// archivers wrote names in a code page of their own); empty only for a nameless member.
// Call inside a ZipNameScope.
std::string zip_entry_name(archive_entry* entry);

struct ZipEntryInfo {
  std::string name;     // the entry's path inside the archive, as stored
  uint64_t size = 0;    // uncompressed size as the archive declares it
  bool is_dir = false;
  bool encrypted = false;
};

// Lists the entries in archive order. Fails when the file cannot be opened or is not
// a readable zip archive; the error text is libarchive's description.
Result<std::vector<ZipEntryInfo>> list_zip_entries(const std::filesystem::path& zip_path);

// Reads the first entry whose name equals `entry_name` byte for byte. Fails when the
// entry is missing, encrypted, larger than `max_bytes` or cannot be decompressed.
Result<std::vector<uint8_t>> read_zip_entry(const std::filesystem::path& zip_path,
                                            std::string_view entry_name, uint64_t max_bytes);

// Walks the entries in order and hands each to `visit`, which may read the entry's data
// by calling the supplied reader once (bounded by `max_bytes`). Stops early when
// `visit` returns false.
using ZipEntryReader = std::function<Result<std::vector<uint8_t>>(uint64_t max_bytes)>;
Status for_each_zip_entry(const std::filesystem::path& zip_path,
                          const std::function<bool(const ZipEntryInfo&, const ZipEntryReader&)>& visit);

// What one byte of a member's data tells about it, for walks over an open libarchive
// reader that must refuse what cannot be decoded but leave damaged data to whoever reads
// the member. The reader refuses an encrypted member (it asks for the password) or a
// compression method it has no decoder for only once data is asked for, hence the one
// byte; it marks what it cannot decode as a format error (EILSEQ) and damaged data with
// other codes. `ReaderLost` is damaged data that left the reader unusable: the walk goes
// on with a fresh reader past the member. The reader's error text tells the reason.
enum class ZipMemberProbe { Readable, Damaged, ReaderLost, Encrypted, Undecodable };
ZipMemberProbe probe_zip_member(archive* reader, archive_entry* entry);

}  // namespace tunevane

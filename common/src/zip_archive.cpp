/*
 * Reads zip archives through libarchive by walking their entries in order. Listing and
 * single-entry reading are both visitors on the same walk, which hands each visitor an entry's
 * description and a function that reads its data on demand. The walk switches the calling thread
 * to a UTF-8 character locale while it runs, so that names convert independently of the process
 * locale. Failures come back as error results, with libarchive's own message where it has one.
 */
#include "common/zip_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <locale.h>

#include <cerrno>
#include <memory>

namespace tunevane {
namespace {

// Made once and never freed: every reader on every thread may use it.
locale_t utf8_ctype() {
  static const locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return made;
}

// Lets every early return release the reader, including a failed open.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Copies the text, because libarchive owns the message and it goes away with the reader.
std::string archive_message(archive* a, std::string_view fallback) {
  const char* msg = archive_error_string(a);
  return msg ? std::string(msg) : std::string(fallback);
}

Result<ArchivePtr> open_zip(const std::filesystem::path& zip_path) {
  ArchivePtr a(archive_read_new());
  if (!a) return make_error("out of memory opening archive");
  // The seekable reader trusts the central directory, which is what Zip64 and
  // archives written with data descriptors need.
  archive_read_support_format_zip_seekable(a.get());
  archive_read_support_filter_all(a.get());
  if (archive_read_open_filename(a.get(), zip_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return make_error(archive_message(a.get(), "cannot open archive"));
  return a;
}

ZipEntryInfo describe(archive_entry* entry) {
  ZipEntryInfo info;
  info.name = zip_entry_name(entry);
  // An unset size is reported as 0, so 0 does not prove that the entry is empty.
  info.size = archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
  info.is_dir = archive_entry_filetype(entry) == AE_IFDIR || (!info.name.empty() && info.name.back() == '/');
  info.encrypted = archive_entry_is_encrypted(entry) != 0;
  return info;
}

Result<std::vector<uint8_t>> read_current(archive* a, const ZipEntryInfo& info, uint64_t max_bytes) {
  if (info.encrypted) return make_error("entry " + info.name + " is encrypted");
  // Checked before the reserve below, so a huge declared size cannot cause a huge allocation.
  if (info.size > max_bytes) return make_error("entry " + info.name + " is too large");
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(info.size));
  uint8_t buffer[64 * 1024];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) return make_error(archive_message(a, "cannot read entry " + info.name));
    if (n == 0) break;
    // The declared size may be absent or wrong, so the real total is limited too. With a limit of
    // 100000 and no declared size, the first 65536 bytes fit and a second full buffer is refused.
    if (data.size() + static_cast<size_t>(n) > max_bytes) return make_error("entry " + info.name + " is too large");
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

}  // namespace

ZipNameScope::ZipNameScope() : previous_(nullptr) {
  // uselocale affects only the calling thread, so the scope must end on the thread where it began.
  // If the locale cannot be made, previous_ stays null and the destructor changes nothing.
  if (locale_t utf8 = utf8_ctype()) previous_ = ::uselocale(utf8);
}

ZipNameScope::~ZipNameScope() {
  if (previous_) ::uselocale(static_cast<locale_t>(previous_));
}

std::string zip_entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname_utf8(entry);
  // The fallback gives the stored name when it cannot be converted, so the result is not certain
  // to be UTF-8.
  if (!name) name = archive_entry_pathname(entry);
  return name ? std::string(name) : std::string();
}

Status for_each_zip_entry(const std::filesystem::path& zip_path,
                          const std::function<bool(const ZipEntryInfo&, const ZipEntryReader&)>& visit) {
  // Declared before the archive so that it is destroyed after it, keeping the locale in force
  // until the reader is closed.
  ZipNameScope names;
  TRY_ASSIGN(ArchivePtr a, open_zip(zip_path));
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return ok_status();
    // A warning still leaves a usable entry, so only worse results end the walk.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return make_error(archive_message(a.get(), "cannot read archive"));
    ZipEntryInfo info = describe(entry);
    archive* raw = a.get();
    // Borrows the archive and the loop's info, so a visitor must not keep the reader after it
    // returns.
    ZipEntryReader reader = [raw, &info](uint64_t max_bytes) { return read_current(raw, info, max_bytes); };
    if (!visit(info, reader)) return ok_status();
  }
}

Result<std::vector<ZipEntryInfo>> list_zip_entries(const std::filesystem::path& zip_path) {
  std::vector<ZipEntryInfo> entries;
  TRY(for_each_zip_entry(zip_path, [&](const ZipEntryInfo& info, const ZipEntryReader&) {
    entries.push_back(info);
    return true;
  }));
  return entries;
}

Result<std::vector<uint8_t>> read_zip_entry(const std::filesystem::path& zip_path, std::string_view entry_name,
                                            uint64_t max_bytes) {
  bool found = false;
  Result<std::vector<uint8_t>> data = std::vector<uint8_t>{};
  TRY(for_each_zip_entry(zip_path, [&](const ZipEntryInfo& info, const ZipEntryReader& read) {
    if (info.name != entry_name) return true;
    found = true;
    // A read failure is kept in data, while the walk itself still ends with success. Stopping here
    // means the first of several entries with the same name wins.
    data = read(max_bytes);
    return false;
  }));
  // The flag tells a missing entry from one that exists but is empty.
  if (!found) return make_error("entry " + std::string(entry_name) + " not found");
  return data;
}

ZipMemberProbe probe_zip_member(archive* reader, archive_entry* entry) {
  char byte;
  // Trying one byte makes libarchive start decoding, and consumes that byte of the member. An
  // empty member returns 0 and counts as readable.
  const la_ssize_t rc = archive_read_data(reader, &byte, 1);
  // Tested before the read result, so an encrypted member is not reported as damaged.
  if (archive_entry_is_encrypted(entry) != 0) return ZipMemberProbe::Encrypted;
  if (rc >= 0) return ZipMemberProbe::Readable;
  // libarchive uses EILSEQ for file format errors. It is tested before the fatal case, so a fatal
  // result with this code is still Undecodable.
  if (archive_errno(reader) == EILSEQ) return ZipMemberProbe::Undecodable;
  return rc == ARCHIVE_FATAL ? ZipMemberProbe::ReaderLost : ZipMemberProbe::Damaged;
}

}  // namespace tunevane

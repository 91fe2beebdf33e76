// Helpers shared by the catalog tests: a catalog file in a temporary folder, song rows,
// small files and zip archives written with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "catalog/schema.hpp"
#include "catalog/song_writes.hpp"
#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "common/text.hpp"

namespace tunevane::catalog::testing {

inline Connection open_or_die(const std::string& path) {
  auto conn = open_catalog_db(path);
  if (!conn.ok()) ADD_FAILURE() << conn.error();
  return std::move(conn).value();
}

// A prepared catalog file in a folder of its own.
struct TestCatalog {
  TempDir dir{"tunevane-catalog"};
  std::string path = (dir / "karaoke_catalog.db").string();
  Connection conn = open_or_die(path);
};

inline void exec_or_die(Connection& conn, const std::string& sql) {
  Status st = conn.exec(sql);
  ASSERT_TRUE(st.ok()) << st.error() << "\n" << sql;
}

inline int64_t query_int(Connection& conn, const std::string& sql) {
  auto v = conn.query_int64(sql);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error()) << "\n" << sql;
  return v.ok() ? v->value_or(-1) : -1;
}

inline std::vector<std::string> query_texts(Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.ok()) << (stmt.ok() ? "" : stmt.error()) << "\n" << sql;
  if (!stmt.ok()) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) break;
    out.push_back(stmt->column_is_null(0) ? std::string("<null>") : stmt->column_text(0));
  }
  return out;
}

// A song as the scan would write it, with its file name made from artist and title.
inline ScannedSong scanned(const std::string& artist, const std::string& title, const std::string& filepath,
                           const std::string& code = "", uint64_t size = 1000) {
  ScannedSong s;
  s.artist = artist;
  s.title = title;
  s.manufacturer_code = code;
  s.filename = std::filesystem::path(filepath).filename().string();
  s.filepath = filepath;
  s.format = "mp3g";
  s.file_size = size;
  return s;
}

inline void upsert_or_die(Connection& conn, const ScannedSong& song) {
  Status st = upsert_scanned_song(conn, song);
  ASSERT_TRUE(st.ok()) << st.error();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What becomes of a member after the writer has made the archive, for archives as other
// programs and damaged copies leave them, which the writer will not make.
enum class Tamper {
  None,
  DamagedData,     // the start of its deflated data is overwritten, so it no longer inflates
  EncryptedFlag,   // marked encrypted in both headers; the data stays as written
  UnknownMethod,   // both headers claim imploding, which no reader here decodes
};

struct ZipMember {
  std::string name;
  std::string data;
  bool encrypted = false;  // encrypts every member of the archive with a password
  Tamper tamper = Tamper::None;
};

namespace zip_detail {

inline uint32_t get16(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8;
}
inline uint32_t get32(const std::string& s, size_t at) { return get16(s, at) | get16(s, at + 2) << 16; }
inline void set16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

// Applies each member's Tamper, finding the members through the central directory.
inline void tamper_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
  if (std::all_of(members.begin(), members.end(), [](const ZipMember& m) { return m.tamper == Tamper::None; })) return;
  std::string zip;
  {
    std::ifstream in(path, std::ios::binary);
    zip.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(zip.size(), 22u);
  const size_t end_record = zip.size() - 22;  // the writer leaves no archive comment
  ASSERT_EQ(get32(zip, end_record), 0x06054b50u);
  size_t central = get32(zip, end_record + 16);
  for (const ZipMember& m : members) {
    ASSERT_EQ(get32(zip, central), 0x02014b50u) << m.name;
    const size_t local = get32(zip, central + 42);
    ASSERT_EQ(get32(zip, local), 0x04034b50u) << m.name;
    if (m.tamper == Tamper::EncryptedFlag) {
      set16(zip, central + 8, get16(zip, central + 8) | 1);
      set16(zip, local + 6, get16(zip, local + 6) | 1);
    } else if (m.tamper == Tamper::UnknownMethod) {
      set16(zip, central + 10, 6);
      set16(zip, local + 8, 6);
    } else if (m.tamper == Tamper::DamagedData) {
      const size_t data = local + 30 + get16(zip, local + 26) + get16(zip, local + 28);
      const size_t length = std::min<size_t>(get32(zip, central + 20), 8);
      ASSERT_GT(length, 0u) << m.name;
      zip.replace(data, length, length, '\xff');  // a final block of a type that does not exist
    }
    central += 46 + get16(zip, central + 28) + get16(zip, central + 30) + get16(zip, central + 32);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(zip.data(), static_cast<std::streamsize>(zip.size()));
}

}  // namespace zip_detail

// Writes a zip archive; "deflate" or "store" for every member. Names that are UTF-8 and
// not ASCII carry the UTF-8 flag, as today's archivers write them; a name that is not
// UTF-8 makes every name go in as raw bytes without it, as old archivers did.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members,
                      const char* compression = "deflate") {
  std::filesystem::create_directories(path.parent_path());
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_format_option(a, "zip", "compression", compression);
  bool utf8_names = true;
  for (const auto& m : members) utf8_names &= tunevane::is_valid_utf8(m.name);
  if (utf8_names) archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8");
  bool any_encrypted = false;
  for (const auto& m : members) any_encrypted |= m.encrypted;
  if (any_encrypted) {
    ASSERT_EQ(archive_write_set_format_option(a, "zip", "encryption", "zipcrypt"), ARCHIVE_OK)
        << archive_error_string(a);
    archive_write_set_passphrase(a, "secret");
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    if (utf8_names)
      archive_entry_set_pathname_utf8(e, m.name.c_str());
    else
      archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  zip_detail::tamper_zip(path, members);
}

}  // namespace tunevane::catalog::testing

namespace tunevane::catalog::testing {

struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs a shell command of independent tools and collects what it printed.
inline ToolRun run_tool(const std::string& command) {
  ToolRun r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) r.output.append(buffer, n);
  r.status = ::pclose(pipe);
  return r;
}

inline std::string shell_quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace tunevane::catalog::testing

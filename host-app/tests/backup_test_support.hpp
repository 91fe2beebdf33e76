// A data folder for the backup tests: a real catalog file (WAL, the program's schema)
// with a few songs, a saved show beside it, and a destination folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "catalog/schema.hpp"
#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "common/time.hpp"
#include "host-app/backup/backup_folder.hpp"

namespace tunevane::app::testing {

namespace fs = std::filesystem;

// Gives the backup tests real files to work on and plain ways to look at them: whole-file reads
// and writes, permission bits, a fixed clock and a data folder with a catalog and a show.
// BackupFolderTest builds the folder from these helpers before each test, and its paths hang off
// one temporary directory. Song counts come from a separate connection, so they show what is
// committed in the file and not what a test's own connection holds.
inline std::string file_bytes(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing file and an empty one look
  // alike here.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders as needed and replaces earlier content. The stream is a temporary, so
// the file is closed on return and can be hashed or copied at once.
inline void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// What a shell command prints, trailing newline and all.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// For paths put into a shell command. The path itself must hold no single quote, as that would end
// the quoting.
inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Drops the file type and keeps the permission bits with setuid, setgid and sticky: 0100600
// becomes 0600. If stat fails, the zeroed struct gives 0.
inline mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

inline UtcTime at_seconds(int64_t s) { return UtcTime(std::chrono::seconds(s)); }

// A backup made at the given Unix second.
inline backup::BackupOptions made_at(int64_t s) {
  backup::BackupOptions options;
  // Holds its own copy of s, since the clock is called after made_at has returned.
  options.now = [s] { return at_seconds(s); };
  return options;
}

class BackupFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_dir());
    fs::create_directories(dest());
    auto conn = catalog::open_catalog_db(db_path().string());
    ASSERT_TRUE(conn.ok()) << conn.error();
    // Three songs, the base of the counts in the tests.
    for (const char* title : {"Waterloo", "Vogue", "Hello"}) add_song(*conn, title);
    put_file(session_path(), "{\"show\":\"tonight\"}");
    ::chmod(session_path().c_str(), 0600);
  }

  static void add_song(catalog::Connection& conn, const std::string& title) {
    // ?1 is the title and serves as search_norm too; ?2 is the title with ".mp3", used as both
    // filename and filepath.
    auto insert = conn.prepare("INSERT INTO songs (artist, title, filename, filepath, format, search_norm) "
                               "VALUES ('Band', ?1, ?2, ?2, 'mp3', ?1)");
    ASSERT_TRUE(insert.ok()) << insert.error();
    insert->bind(1, title).bind(2, title + ".mp3");
    ASSERT_TRUE(insert->run().ok());
  }

  // Gives -1 when the file cannot be opened or the query fails, so a failure cannot pass for an
  // empty catalog, which counts 0.
  static int64_t song_count(const fs::path& db) {
    auto conn = catalog::Connection::open_read_only(db.string());
    if (!conn.ok()) return -1;
    auto n = conn->query_int64("SELECT COUNT(*) FROM songs");
    return n.ok() && n->has_value() ? **n : -1;
  }

  fs::path data_dir() const { return tmp_.path() / "data"; }
  fs::path db_path() const { return data_dir() / "karaoke_catalog.db"; }
  fs::path session_path() const { return data_dir() / "session_state.json"; }
  fs::path dest() const { return tmp_.path() / "backups"; }

  TempDir tmp_{"tunevane-backup"};
};

}  // namespace tunevane::app::testing

// A program set up on a fresh data directory for the history commands, with helpers that
// write history rows and songs straight into its catalog file and read them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "catalog/sqlite.hpp"
#include "common/temp_dir.hpp"
#include "host-app/history/performance_history.hpp"
#include "host-app/secret_store.hpp"
#include "host-app/setup.hpp"
#include "test_support.hpp"
#include "test_paths.h"

namespace tunevane::app::testing {

namespace fs = std::filesystem;

inline const fs::path kHistoryData = fs::path(TUNEVANE_TEST_DATA_DIR) / "history";

class HistoryApp : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::create({std::make_shared<RecordingEventSink>(), make_memory_secret_store()});
    ASSERT_TRUE(setup(*app_, SetupOptions{dir_ / "data"}).ok());
    Result<catalog::Connection> conn = catalog::Connection::open(db_path());
    ASSERT_TRUE(conn.ok()) << conn.error();
    db_ = std::move(*conn);
    ASSERT_TRUE(ensure_performance_history_schema(db_).ok());
    ASSERT_TRUE(ensure_singer_log_table(db_).ok());
  }

  std::string db_path() const { return app_->paths().db_path.string(); }

  nlohmann::json ok(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return call_ok(*app_, command, std::move(args));
  }
  std::string error(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    return call_error(*app_, command, std::move(args));
  }

  void sql(const std::string& statements) {
    Status st = db_.exec(statements);
    ASSERT_TRUE(st.ok()) << st.error() << "\n" << statements;
  }

  // One row of the program's own, as the track end writes it.
  void own_row(const std::string& singer, const std::string& artist, const std::string& title,
               const std::string& sung_at, const std::optional<std::string>& gig_id = std::nullopt,
               const std::optional<std::string>& gig_label = std::nullopt) {
    auto stmt = db_.prepare(
        "INSERT INTO performance_history (singer_name, artist, title, sung_at, gig_id, gig_label) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(stmt.ok());
    stmt->bind_all(singer, artist, title, sung_at, gig_id, gig_label);
    ASSERT_TRUE(stmt->run().ok());
  }

  // Every history row as "singer|artist|title|sung_at|source", in id order.
  std::vector<std::string> history_rows() {
    std::vector<std::string> out;
    auto stmt = db_.prepare(
        "SELECT singer_name || '|' || artist || '|' || title || '|' || sung_at || '|' || source "
        "FROM performance_history ORDER BY id");
    EXPECT_TRUE(stmt.ok());
    while (*stmt->step()) out.push_back(stmt->column_text(0));
    return out;
  }

  int64_t count(const std::string& query) { return db_.query_int64(query)->value_or(-1); }

  TempDir dir_;
  std::shared_ptr<App> app_;
  catalog::Connection db_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs Debian's Python on a script with arguments; answers its standard output, or
// fails the test with its exit status.
inline std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  TempDir dir("tunevane-py");
  const fs::path file = dir / "check.py";
  std::ofstream(file) << script;
  std::string command = "/usr/bin/python3 '" + file.string() + "'";
  for (const std::string& a : args) command += " '" + a + "'";
  command += " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  return out;
}

}  // namespace tunevane::app::testing

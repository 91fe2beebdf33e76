#include "catalog/read_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "catalog/schema.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;
using namespace std::chrono_literals;

// How many regions of the file this process has mapped in, as the kernel lists them.
int mappings_of(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) ++count;
  }
  return count;
}

bool wait_for_idle_count(const ReadPool& pool, size_t count) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (pool.idle_count() == count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ReadPool, ReusesAFewConnectionsAndNeverOneLeftInATransaction) {
  testing::TestCatalog db;
  exec_or_die(db.conn, "CREATE TABLE marker (n INTEGER); INSERT INTO marker VALUES (1)");
  ReadPool pool(db.path, 2);
  sqlite3* first = nullptr;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok()) << lease.error();
    first = (*lease)->handle();
  }
  EXPECT_EQ(pool.idle_count(), 1u);
  {
    auto again = pool.acquire();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->handle(), first);
    // Three at once: the third is closed on return, as only two may wait.
    auto second = pool.acquire();
    auto third = pool.acquire();
    ASSERT_TRUE(second.ok() && third.ok());
    EXPECT_NE((*second)->handle(), first);
  }
  EXPECT_EQ(pool.idle_count(), 2u);
  {
    // A lease given back inside a transaction is not kept: its snapshot would stand.
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok());
    ASSERT_TRUE((*lease)->exec("BEGIN; SELECT n FROM marker;").ok());
  }
  EXPECT_EQ(pool.idle_count(), 1u);

}

TEST(ReadPool, CountsTheMostConnectionsOpenAtOnce) {
  testing::TestCatalog db;
  ReadPool pool(db.path, 1);
  {
    auto a = pool.acquire();
    auto b = pool.acquire();
    auto c = pool.acquire();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  }
  EXPECT_EQ(pool.peak_open_count(), 3u);
  // Two of the three closed on return; one more lease at a time reuses the one kept.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.acquire().ok());
  EXPECT_EQ(pool.peak_open_count(), 3u);
  {
    auto a = pool.acquire();
    auto b = pool.acquire();
    auto c = pool.acquire();
    auto d = pool.acquire();
    ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
  }
  EXPECT_EQ(pool.peak_open_count(), 4u);
}

// A reader keeps the pages of the file it mapped in for as long as it is open: once it
// waits unused for its spell it closes, and they go with it, while a lease held meanwhile
// keeps its connection and the next read opens one again.
TEST(ReadPool, ClosesReadersThatWaitUnusedAndReadsOnAfterwards) {
  testing::TestCatalog db;
  exec_or_die(db.conn, "CREATE TABLE marker (n INTEGER); INSERT INTO marker VALUES (7)");
  // Into the file itself, which readers map, out of the write-ahead log, which they do not.
  exec_or_die(db.conn, "PRAGMA wal_checkpoint(TRUNCATE)");
  auto read_marker = [](ReadLease& lease) { return testing::query_int(*lease, "SELECT n FROM marker"); };
  {
    ReadPool pool(db.path, 2, std::chrono::hours(1));
    {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease.ok()) << lease.error();
      EXPECT_EQ(read_marker(*lease), 7);
    }
    EXPECT_GT(mappings_of(db.path), 0) << "a reader maps the file in";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.idle_count(), 1u) << "a reader within its spell stays open";
  }
  EXPECT_EQ(mappings_of(db.path), 0);

  ReadPool pool(db.path, 2, 0ms);
  auto held = pool.acquire();
  ASSERT_TRUE(held.ok()) << held.error();
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.ok()) << lease.error();
    EXPECT_EQ(read_marker(*lease), 7);
  }
  ASSERT_TRUE(wait_for_idle_count(pool, 0)) << "the unused reader never closed";
  EXPECT_EQ(read_marker(*held), 7) << "the lease held meanwhile lost its connection";
  EXPECT_EQ(mappings_of(db.path), 1) << "only the held reader keeps the file mapped";
  {
    auto again = pool.acquire();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(read_marker(*again), 7);
  }
}

}  // namespace
}  // namespace tunevane::catalog

#include "catalog/read_pool.hpp"

#include <gtest/gtest.h>

#include "catalog/schema.hpp"
#include "catalog_fixture.hpp"

namespace tunevane::catalog {
namespace {

using testing::exec_or_die;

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

}  // namespace
}  // namespace tunevane::catalog

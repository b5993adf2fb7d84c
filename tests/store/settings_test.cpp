// Settings rows through the store handle.

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/guarded.h"
#include "store/settings.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"

namespace corvalune::store {
namespace {

// Each test opens its own store in a temporary folder and checks what load_setting and
// save_setting report for absent, empty, replaced, wrongly typed or locked-out rows.
TEST(Settings, AbsentEmptyAndReplacedValues) {
  testing::TempDir temp;
  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);

  // A missing row is a successful load holding nullopt, which keeps it distinct from a stored
  // empty string.
  EXPECT_EQ(load_setting(*store, "ui_language").value(), std::nullopt);

  ASSERT_TRUE(save_setting(*store, "ui_language", ""));
  EXPECT_EQ(load_setting(*store, "ui_language").value(), std::optional<std::string>(""));

  ASSERT_TRUE(save_setting(*store, "ui_language", "zh-CN"));
  EXPECT_EQ(load_setting(*store, "ui_language").value(), std::optional<std::string>("zh-CN"));

  // Keys compare exactly: a key that differs only in letter case is another row.
  ASSERT_TRUE(save_setting(*store, "UI_LANGUAGE", "en"));
  EXPECT_EQ(load_setting(*store, "ui_language").value(), std::optional<std::string>("zh-CN"));
  EXPECT_EQ(load_setting(*store, "UI_LANGUAGE").value(), std::optional<std::string>("en"));

  auto db = store->connection();
  ASSERT_TRUE(db);
  // Three saves leave two rows: "zh-CN" replaced the empty value, and UI_LANGUAGE added its own
  // row.
  EXPECT_EQ(testing::query_int(**db, "SELECT count(*) FROM settings"), 2);
}

TEST(Settings, NonTextValueIsADatabaseError) {
  testing::TempDir temp;
  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  {
    // The inner scope releases the connection before load_setting needs its lock.
    auto db = store->connection();
    ASSERT_TRUE(db);
    // SQLite keeps a blob literal as a blob whatever the column's affinity, so the load meets a
    // non-text value.
    ASSERT_TRUE((*db)->execute_batch("INSERT INTO settings VALUES ('bytes', X'01')"));
  }
  auto value = load_setting(*store, "bytes");
  ASSERT_FALSE(value);
  EXPECT_NE(value.error().text().find("Invalid column type Blob"), std::string::npos) << value.error();
}

TEST(Settings, PoisonedConnectionLockStaysPoisoned) {
  testing::TempDir temp;
  auto store = testing::open_store(temp.path());
  ASSERT_TRUE(store);
  try {
    // The guard must still be held at the throw, because its destruction during unwinding poisons
    // the lock.
    auto db = store->connection();
    ASSERT_TRUE(db);
    throw std::runtime_error("a task failed while it held the store");
  } catch (const std::runtime_error&) {
  }
  // The second round shows that a refused load or save does not clear the poison.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(load_setting(*store, "ui_language").error().text(), base::kPoisonedLock);
    EXPECT_EQ(save_setting(*store, "ui_language", "en").error().text(), base::kPoisonedLock);
  }
}

}  // namespace
}  // namespace corvalune::store

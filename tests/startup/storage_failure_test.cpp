// Classifying a start-up storage failure and the failure dialog's texts.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app_config/version.h"
#include "storage_startup/failure.h"
#include "storage_startup/startup_stop.h"

namespace corvalune::storage_startup {
namespace {

using Kind = StorageFailureKind;

struct Case {
  std::string message;
  Kind kind;
  std::optional<std::int64_t> found;
};

TEST(ClassifyFailure, KindAndFoundVersion) {
  const Case cases[] = {
      // The unsupported-schema text: newer only above 46; a version that cannot be read is not migratable.
      {"open /d/corvalune.db: unsupported transcript database schema 47; expected 46",
       Kind::schema_newer_than_app, 47},
      {"unsupported transcript database schema 46; expected 46", Kind::schema_not_migratable, 46},
      {"unsupported transcript database schema 1; expected 46", Kind::schema_not_migratable, 1},
      {"unsupported transcript database schema 0; expected 46", Kind::schema_not_migratable, 0},
      {"unsupported transcript database schema -3; expected 46", Kind::schema_not_migratable, std::nullopt},
      {"unsupported transcript database schema 99999999999999999999; expected 46",
       Kind::schema_not_migratable, std::nullopt},
      {"unsupported transcript database schema \u3000\t 48x", Kind::schema_newer_than_app, 48},
      {"unsupported transcript database schema", Kind::schema_not_migratable, std::nullopt},
      // Upgrade steps: "from" is the version the database was at, "to" and "at" one above it.
      {"stamp transcript database at schema 13: disk I/O error", Kind::migration_failed, 12},
      {"migrate transcript database to schema 14: no such table", Kind::migration_failed, 13},
      {"migrate transcript database from schema 30: backup failed: full", Kind::migration_failed, 30},
      {"stamp partial transcript database at schema 26: locked", Kind::migration_failed, 25},
      {"migrate transcript database to schema 0: odd", Kind::migration_failed, -1},
      {"read migrated transcript schema: boom", Kind::migration_failed, std::nullopt},
      // Rule order: the schema read wins over the "open " prefix.
      {"open transcript schema: file is not a database", Kind::migration_failed, std::nullopt},
      {"open /d/corvalune.db: open transcript schema: file is not a database", Kind::migration_failed,
       std::nullopt},
      {"move the search index to quarantine: busy", Kind::index_probe_failed, std::nullopt},
      {"search index probe: crashed", Kind::index_probe_failed, std::nullopt},
      {"open /d/corvalune.db: Permission denied", Kind::open_failed, std::nullopt},
      {"protect /d/corvalune.db: Operation not permitted", Kind::open_failed, std::nullopt},
      {"enable WAL: locked", Kind::open_failed, std::nullopt},
      {"set pragmas: locked", Kind::open_failed, std::nullopt},
      {"set transcript busy timeout: misuse", Kind::open_failed, std::nullopt},
      {"create schema: table exists", Kind::open_failed, std::nullopt},
      // Prefixes count only at the start.
      {"create /d/corvalune.db: read-only file system", Kind::other, std::nullopt},
      {"could not open the file", Kind::other, std::nullopt},
      {"resolve app data dir: The home folder is unknown: HOME is not set.", Kind::other, std::nullopt},
      {"", Kind::other, std::nullopt},
  };
  for (const auto& c : cases) {
    const StorageFailure failure = classify_failure(c.message);
    EXPECT_EQ(kind_text(failure.reason), kind_text(c.kind)) << c.message;
    EXPECT_EQ(failure.schema_found, c.found) << c.message;
    EXPECT_EQ(failure.schema_expected, 46) << c.message;
  }
}

// A step that knows what failed keeps its kind whatever its text says; the text still gives the version.
TEST(ClassifyFailure, KnownKindWinsOverTheText) {
  const StorageFailure probe =
      classify_failure("move the index aside: permission denied", Kind::index_probe_failed);
  EXPECT_EQ(kind_text(probe.reason), "index_probe_failed");
  const StorageFailure open = classify_failure("open index probe folder: denied", Kind::open_failed);
  EXPECT_EQ(kind_text(open.reason), "open_failed");
  EXPECT_EQ(
      classify_failure("transcript database from schema 12 failed", Kind::migration_failed).schema_found, 12);
}

TEST(ClassifyFailure, KindTexts) {
  EXPECT_EQ(kind_text(Kind::schema_newer_than_app), "schema_newer_than_app");
  EXPECT_EQ(kind_text(Kind::schema_not_migratable), "schema_not_migratable");
  EXPECT_EQ(kind_text(Kind::migration_failed), "migration_failed");
  EXPECT_EQ(kind_text(Kind::open_failed), "open_failed");
  EXPECT_EQ(kind_text(Kind::index_probe_failed), "index_probe_failed");
  EXPECT_EQ(kind_text(Kind::other), "other");
}

TEST(ClassifyFailure, DetailsLine) {
  const std::string prefix = "Corvalune " + app_config::version_text() + " \u00b7 Linux \u00b7 storage ";
  EXPECT_EQ(classify_failure("unsupported transcript database schema 47; expected 46").details,
            prefix + "schema_newer_than_app \u00b7 schema 47 \u2192 46");
  EXPECT_EQ(classify_failure("read migrated transcript schema: boom").details,
            prefix + "migration_failed \u00b7 schema ? \u2192 46");
}

constexpr std::string_view kVersion47 =
    "open /d/corvalune.db: unsupported transcript database schema 47; expected 46";

TEST(FailureDialog, VersionMismatchExplainsTheVersions) {
  const StorageFailure failure = classify_failure(kVersion47);
  const FailureDialog dialog = failure_dialog(kVersion47, failure, false);
  EXPECT_EQ(dialog.title, "Database version mismatch");
  EXPECT_EQ(dialog.text,
            "Database schema: 47. This app uses schema 46 and can upgrade versions 2 through 46. Install a "
            "compatible "
            "Corvalune version. The database has not been changed.\n\n" +
                failure.details);
  EXPECT_EQ(dialog.button, "Quit");

  // No readable version: the text shows 0.
  const std::string negative = "unsupported transcript database schema -3; expected 46";
  EXPECT_TRUE(
      failure_dialog(negative, classify_failure(negative), false).text.starts_with("Database schema: 0. "));
}

TEST(FailureDialog, OtherFailuresQuoteTheMessage) {
  const std::string message = "open /d/corvalune.db: Permission denied";
  const StorageFailure failure = classify_failure(message);
  const FailureDialog dialog = failure_dialog(message, failure, false);
  EXPECT_EQ(dialog.title, "Database could not be opened");
  EXPECT_EQ(dialog.text,
            "Corvalune stopped before starting its services. Your database has not been reset. Keep the "
            "database and "
            "its backups, and contact support.\n\n" +
                message + "\n\n" + failure.details);
}

TEST(FailureDialog, Chinese) {
  const FailureDialog version = failure_dialog(kVersion47, classify_failure(kVersion47), true);
  EXPECT_EQ(version.title, "数据库版本不匹配");
  EXPECT_EQ(version.button, "退出");
  EXPECT_TRUE(
      version.text.starts_with("数据库架构版本：47。此应用使用架构版本 46，可升级版本 2 至 46。请安装兼容的 "
                               "Corvalune 版本。数据库未被更改。\n\n"))
      << version.text;

  const std::string message = "enable WAL: locked";
  const FailureDialog open = failure_dialog(message, classify_failure(message), true);
  EXPECT_EQ(open.title, "无法打开数据库");
  EXPECT_TRUE(open.text.starts_with(
      "Corvalune 已在启动服务前停止。数据库未被重置。请保留数据库及其备份，并联系支持。\n\n"
      "enable WAL: locked\n\n"))
      << open.text;
}

}  // namespace
}  // namespace corvalune::storage_startup

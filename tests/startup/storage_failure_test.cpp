// Classifying a start-up storage failure and the failure dialog's texts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app_config/version.h"
#include "storage_startup/failure.h"
#include "storage_startup/startup_stop.h"
#include "store/store_handle.h"
#include "support/temp_dir.h"

namespace corvalune::storage_startup {
namespace {

using Kind = StorageFailureKind;

// The store's open failure keeps its kind and version; a step that knows its kind passes it.
TEST(ClassifyFailure, KindAndFoundVersion) {
  using store::OpenFailureKind;
  // Each case pairs a store error with the kind it must become. For an unsupported schema the
  // version decides: 54 is above the expected 53 and gives schema_newer_than_app, while 52 is
  // below it and gives schema_not_migratable.
  const struct {
    store::OpenError error;
    Kind kind;
  } cases[] = {
      {store::unsupported_schema(54), Kind::schema_newer_than_app},
      {store::unsupported_schema(52), Kind::schema_not_migratable},
      {store::open_failure(OpenFailureKind::migration_failed, "migrate: no such table", 33), Kind::migration_failed},
      {store::open_failure(OpenFailureKind::open_failed, "enable WAL: locked"), Kind::open_failed},
      {store::open_failure(OpenFailureKind::other, "create /d: read-only file system"), Kind::other},
  };
  for (const auto& c : cases) {
    const StorageFailure failure = classify_failure(c.error);
    // Compared as texts, so that a failed check prints the two names.
    EXPECT_EQ(kind_text(failure.reason), kind_text(c.kind)) << c.error.message();
    EXPECT_EQ(failure.schema_found, c.error.details.version) << c.error.message();
    EXPECT_EQ(failure.schema_expected, 53) << c.error.message();
  }
  // Passing a kind alone brings no store error along, so there is no found version to report.
  const StorageFailure probe = classify_failure(Kind::index_probe_failed);
  EXPECT_EQ(kind_text(probe.reason), "index_probe_failed");
  EXPECT_EQ(probe.schema_found, std::nullopt);
}

// The kind comes from the step that failed, never from words in the text: a data folder whose path
// holds "quarantine" or "transcript schema" still fails to open as an open failure.
TEST(ClassifyFailure, ThePathInTheTextDoesNotChangeTheKind) {
  testing::TempDir temp;
  for (const char* folder : {"quarantine", "transcript schema 53"}) {
    const std::filesystem::path data = temp / folder;
    // A database path that cannot even be looked at: a link to itself.
    std::filesystem::create_directories(data);
    // The link's target is relative to its own folder, so it points back at itself and cannot be
    // resolved.
    std::filesystem::create_symlink("corvalune.db", data / "corvalune.db");
    auto opened = store::StoreHandle::open(data);
    ASSERT_FALSE(opened) << folder;
    const StorageFailure failure = classify_failure(opened.error());
    EXPECT_EQ(kind_text(failure.reason), "open_failed") << opened.error().message();
    EXPECT_EQ(failure.schema_found, std::nullopt) << opened.error().message();
  }
}

// These names go into the details line that the dialog shows, so changing one changes the text a
// user sees.
TEST(ClassifyFailure, KindTexts) {
  EXPECT_EQ(kind_text(Kind::schema_newer_than_app), "schema_newer_than_app");
  EXPECT_EQ(kind_text(Kind::schema_not_migratable), "schema_not_migratable");
  EXPECT_EQ(kind_text(Kind::migration_failed), "migration_failed");
  EXPECT_EQ(kind_text(Kind::open_failed), "open_failed");
  EXPECT_EQ(kind_text(Kind::index_probe_failed), "index_probe_failed");
  EXPECT_EQ(kind_text(Kind::other), "other");
}

// The line ends with the version found and the one expected, as in 54 → 53. Without a found
// version, a question mark takes its place.
TEST(ClassifyFailure, DetailsLine) {
  const std::string prefix = "Corvalune " + app_config::version_text() + " \u00b7 Linux \u00b7 storage ";
  EXPECT_EQ(classify_failure(store::unsupported_schema(54)).details,
            prefix + "schema_newer_than_app \u00b7 schema 54 \u2192 53");
  EXPECT_EQ(classify_failure(Kind::migration_failed).details, prefix + "migration_failed \u00b7 schema ? \u2192 53");
}

// This message and newer() describe the same failure, schema 54 against 53, and the dialog tests
// pass them together.
constexpr std::string_view kVersion50 =
    "open /d/corvalune.db: unsupported transcript database schema 54; expected 53";
StorageFailure newer() {
  return classify_failure(store::unsupported_schema(54));
}

// A version mismatch is explained by its numbers: a fixed paragraph with 54, 53 and the range 2
// through 53, then an empty line and the details line. The message passed in is not quoted, unlike
// for a failure to open. The last argument picks the language, false for English.
TEST(FailureDialog, VersionMismatchExplainsTheVersions) {
  const StorageFailure failure = newer();
  const FailureDialog dialog = failure_dialog(kVersion50, failure, false);
  EXPECT_EQ(dialog.title, "Database version mismatch");
  EXPECT_EQ(dialog.text,
            "Database schema: 54. This app uses schema 53 and can upgrade versions 2 through 53. Install a "
            "compatible "
            "Corvalune version. The database has not been changed.\n\n" +
                failure.details);
  EXPECT_EQ(dialog.button, "Quit");

  // No readable version: the text shows 0.
  const std::string negative = "unsupported transcript database schema -3; expected 53";
  EXPECT_TRUE(failure_dialog(negative, classify_failure(store::unsupported_schema(-3)), false)
                  .text.starts_with("Database schema: 0. "));
}

// The text has three parts with an empty line between them: the fixed advice, the message word for
// word, and the details line.
TEST(FailureDialog, OtherFailuresQuoteTheMessage) {
  const std::string message = "open /d/corvalune.db: Permission denied";
  const StorageFailure failure = classify_failure(Kind::open_failed);
  const FailureDialog dialog = failure_dialog(message, failure, false);
  EXPECT_EQ(dialog.title, "Database could not be opened");
  EXPECT_EQ(dialog.text,
            "Corvalune stopped before starting its services. Your database has not been reset. Keep the "
            "database and "
            "its backups, and contact support.\n\n" +
                message + "\n\n" + failure.details);
}

// The same two dialogs with the last argument true: titles, button and fixed text are translated,
// and the version numbers stay the same.
TEST(FailureDialog, Chinese) {
  const FailureDialog version = failure_dialog(kVersion50, newer(), true);
  EXPECT_EQ(version.title, "数据库版本不匹配");
  EXPECT_EQ(version.button, "退出");
  EXPECT_TRUE(
      version.text.starts_with("数据库架构版本：54。此应用使用架构版本 53，可升级版本 2 至 53。请安装兼容的 "
                               "Corvalune 版本。数据库未被更改。\n\n"))
      << version.text;

  // The quoted message stays in English inside the Chinese text, since it is passed through as it
  // is.
  const std::string message = "enable WAL: locked";
  const FailureDialog open = failure_dialog(message, classify_failure(Kind::open_failed), true);
  EXPECT_EQ(open.title, "无法打开数据库");
  EXPECT_TRUE(open.text.starts_with(
      "Corvalune 已在启动服务前停止。数据库未被重置。请保留数据库及其备份，并联系支持。\n\n"
      "enable WAL: locked\n\n"))
      << open.text;
}

}  // namespace
}  // namespace corvalune::storage_startup

/*
 * Points the configured queue DSN at a usable and then an unusable path, and checks that
 * events::Init opens a database file for the first and throws for the second.
 */
#include "core/mq/events/events.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hubconfig/config.h"
#include "support/temp_dir.h"

namespace {

TEST(EventsInit, OpensTheConfiguredQueueAndFailsOnAnUnusablePath) {
  testproc::TempDir tmp("events-test-");
  const std::filesystem::path dir = tmp.path();
  hubconfig::ResetForTest();
  // Nothing here makes the db folder, so Init has to.
  hubconfig::SetForTest("infra.queue.dsn", (dir / "db" / "queue.db").string() + "?_journal_mode=WAL");
  ASSERT_NO_THROW(events::Init());
  ASSERT_NE(events::Queue(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "db" / "queue.db"));

  // A directory where the file should be cannot be a database.
  std::filesystem::create_directories(dir / "isdir.db");
  hubconfig::SetForTest("infra.queue.dsn", (dir / "isdir.db").string());
  EXPECT_THROW(events::Init(), hubmodel::Error);
}

}  // namespace

#include "core/mq/events/events.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hubconfig/config.h"

namespace {

TEST(EventsInit, OpensTheConfiguredQueueAndFailsOnAnUnusablePath) {
  auto dir = std::filesystem::temp_directory_path() / ("events-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  hubconfig::ResetForTest();
  hubconfig::SetForTest("infra.queue.dsn", (dir / "db" / "queue.db").string() + "?_journal_mode=WAL");
  ASSERT_NO_THROW(events::Init());
  ASSERT_NE(events::Queue(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "db" / "queue.db"));

  // A directory where the file should be cannot be a database.
  std::filesystem::create_directories(dir / "isdir.db");
  hubconfig::SetForTest("infra.queue.dsn", (dir / "isdir.db").string());
  EXPECT_THROW(events::Init(), hubmodel::Error);
  std::filesystem::remove_all(dir);
}

}  // namespace

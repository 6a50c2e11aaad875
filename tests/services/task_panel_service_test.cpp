// The task panel's registry: each type, retry-one and skip-one function is
// registered once; a second registration is the start-up failure.
#include "core/service/task_panel_service.h"

#include <gtest/gtest.h>

#include <string>

#include "core/common/user_task_storager.h"

namespace {

using service::TaskPanelService;

// Serves as both retry and skip function, since the two share this signature; the tests register
// it but never run it.
hubmodel::Status Nothing(int64_t, int64_t, std::string_view) { return {}; }

// Gives "" when nothing is thrown, so comparing with "" checks that a registration was accepted.
// An exception of another type is not caught here and fails the test.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const hubmodel::Error& e) {
    return e.Text();
  }
  return "";
}

TEST(TaskPanelRegistry, SecondRegistrationOfAKeyThrowsItsText) {
  TaskPanelService panel;
  const std::string key(common::kTaskTypeFaceRec);
  panel.registerTaskSrv(key, common::NewUserTaskMemoryStorager());
  // This type gets no retry function, which the last check of the test depends on.
  panel.registerTaskSrv(common::kTaskTypeSmartRec, common::NewUserTaskMemoryStorager());
  panel.registerRetryFailOne(key, Nothing);
  panel.registerSkipFailOne(key, Nothing);

  EXPECT_EQ(ThrownText([&] { panel.registerTaskSrv(key, common::NewUserTaskMemoryStorager()); }),
            "user task exists, task type: face-rec");
  EXPECT_EQ(ThrownText([&] { panel.registerRetryFailOne(key, Nothing); }),
            "user task retry func exists, task type: face-rec");
  EXPECT_EQ(ThrownText([&] { panel.registerSkipFailOne(key, Nothing); }),
            "user task skip func exists, task type: face-rec");
  // Retry and skip functions are keyed on their own: one need not be there
  // for the other.
  EXPECT_EQ(ThrownText([&] { panel.registerSkipFailOne(common::kTaskTypeSmartRec, Nothing); }), "");
}

// `later` is created first, receives its task first, and its type "folder-scan" sorts before
// "smart-rec-video". Only the order of registration can therefore put "smart-rec-video" at the
// front.
TEST(TaskPanelRegistry, ListsTypesInRegistrationOrder) {
  TaskPanelService panel;
  auto later = common::NewUserTaskMemoryStorager();
  auto earlier = common::NewUserTaskMemoryStorager();
  panel.registerTaskSrv(common::kTaskTypeSmartRecVideo, earlier);
  panel.registerTaskSrv(common::kTaskTypeFolderScan, later);
  later->Add(5, bo::NewUserTask("b", false));
  earlier->Add(5, bo::NewUserTask("a", false));
  // Has to be the same first argument as in the two Add calls, 5, for both tasks to be listed.
  auto list = panel.ListTask(5);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Type, "smart-rec-video");
  EXPECT_EQ((*list)[1].Type, "folder-scan");
}

}  // namespace

/*
 * Tracks one task from creation to its finish for threads that report progress, request a stop or
 * wait. The finishing calls all go through MarkDoneLocked, which records the time and releases
 * WaitForDone. mu_ guards the state text, flags, error and finish time, while OperateLock guards
 * the failed items; no method here holds both.
 */
#include "core/model/bo/user_task.h"

#include <algorithm>
#include <utility>

#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubutils/uuid/uuid.h"
#include "veskrpc/rpc_error.h"

namespace bo {

const hubmodel::Error ErrManualCancel("manual cancel");
const hubmodel::Error ErrNoTaskToOperate("没有可操作的任务");

// Ctx and CancelFunc share one stop state, so CancelFunc only requests a stop and does not mark
// the task done. Retryable must be read before retry is moved; members initialise in declaration
// order, not in this list's order.
UserTask::UserTask(std::stop_source source, std::string name, bool cancellable, RetryFunc retry)
    : Ctx(source.get_token()),
      CancelFunc([source]() mutable { source.request_stop(); }),
      Id(hubutils::uuid::NewV4()),
      Name(std::move(name)),
      Cancellable(cancellable),
      Retryable(static_cast<bool>(retry)),
      CreatedAt(hubtime::SystemNow()),
      NewTaskFunc(std::move(retry)) {}

std::shared_ptr<UserTask> NewUserTask(std::string name, bool cancellable, UserTask::RetryFunc retry) {
  return std::shared_ptr<UserTask>(new UserTask(std::stop_source(), std::move(name), cancellable, std::move(retry)));
}

std::string UserTask::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool UserTask::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool UserTask::Canceled() const {
  std::lock_guard lock(mu_);
  return canceled_;
}

std::optional<hubmodel::Error> UserTask::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<UserTask::Clock::time_point> UserTask::DoneAt() const {
  std::lock_guard lock(mu_);
  return done_at_;
}

std::vector<FailItem> UserTask::FailItems() {
  std::lock_guard lock(OperateLock);
  return FailItemList;
}

// One lock covers all five values, so a finish cannot fall between them as it can between separate
// getters.
UserTask::Snapshot UserTask::Read() const {
  std::lock_guard lock(mu_);
  return Snapshot{state_, done_, canceled_, err_, done_at_};
}

void UserTask::UpgradeState(std::string state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
}

// Check and write share one lock, so late progress cannot refill the text a finish has cleared.
bool UserTask::UpgradeStateIfRunning(std::string state) {
  std::lock_guard lock(mu_);
  if (done_) return false;
  state_ = std::move(state);
  return true;
}

// The caller must hold mu_. Repeated finishes return early, keeping the first time and counting
// wg_ down once.
void UserTask::MarkDoneLocked() {
  if (done_) return;
  done_ = true;
  done_at_ = hubtime::SystemNow();
  state_.clear();
  wg_.count_down();
}

void UserTask::UpgradeAsDone() {
  std::lock_guard lock(mu_);
  MarkDoneLocked();
}

void UserTask::Error(const hubmodel::Error& err) {
  std::lock_guard lock(mu_);
  err_ = err;
  MarkDoneLocked();
}

void UserTask::UpgradeAsCancel() {
  std::lock_guard lock(mu_);
  canceled_ = true;
  MarkDoneLocked();
}

void UserTask::HandleError(const std::optional<hubmodel::Error>& err) {
  std::lock_guard lock(mu_);
  if (err) {
    // A manual cancel sets the flag, not err_; ErrNoTaskToOperate ends the task with neither.
    if (err->Is(ErrManualCancel)) {
      canceled_ = true;
    } else if (!err->Is(ErrNoTaskToOperate)) {
      err_ = *err;
    }
  }
  MarkDoneLocked();
}

void UserTask::HandleError(const hubmodel::Status& result) {
  HandleError(result ? std::nullopt : std::optional<hubmodel::Error>(result.error()));
}

void UserTask::WaitForDone() { wg_.wait(); }

int64_t UserTask::AddError(int64_t id, std::string name, const hubmodel::Error& err, int category) {
  // -1 stays when err carries neither an RPC nor a business error; RPC details win over business
  // ones.
  int64_t code = -1;
  std::string message = err.Text();
  if (const auto* rpc = err.Detail<veskrpc::RpcError>()) {
    code = rpc->Code;
    message = rpc->Message;
  } else if (const auto* biz = err.Biz()) {
    code = biz->Code;
    message = biz->Message;
  }
  std::lock_guard lock(OperateLock);
  // Logged before the push, which moves message away.
  hublog::Errorf("AddError error: %v code: %d msg: %s", err, code, message);
  FailItemList.push_back(FailItem{id, std::move(name), code, std::move(message), category});
  return code;
}

void UserTask::RemoveError(int64_t id) {
  std::lock_guard lock(OperateLock);
  std::erase_if(FailItemList, [id](const FailItem& item) { return item.Id == id; });
}

}  // namespace bo

#include "hubutils/cron/scheduler.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "hublog/log.h"
#include "hubtime/clock.h"
#include "hubutils/pool/worker_pool.h"

namespace hubutils::cron {
namespace {

// The longest sleep of the loop: how soon a clock that was set is noticed.
constexpr std::chrono::seconds kLongestNap{1};

}  // namespace

Scheduler::Scheduler(Clock now, Runner run) : now_(std::move(now)), run_(std::move(run)) {
  if (!now_) now_ = [] { return hubtime::SystemNow(); };
  if (!run_) run_ = [](std::function<void()> job) { pool::DefaultPool().Submit(std::move(job)); };
}

Scheduler::~Scheduler() { Stop(); }

hubmodel::Result<Scheduler::EntryId> Scheduler::AddFunc(std::string_view spec, std::function<void()> job) {
  auto schedule = Parse(spec);
  if (!schedule) return hubmodel::Fail(schedule.error());
  std::optional<TimePoint> next = (*schedule)->Next(now_());
  std::lock_guard lock(mu_);
  const EntryId id = ++lastId_;
  entries_.push_back(Entry{id, std::move(*schedule), std::move(job), next});
  wake_.notify_all();
  return id;
}

void Scheduler::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  loop_ = std::thread([this] { Loop(); });
}

void Scheduler::Stop() {
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
    loop = std::move(loop_);
  }
  if (loop.joinable()) loop.join();
}

std::size_t Scheduler::RunDue() {
  const TimePoint now = now_();
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (!e.next || *e.next > now) continue;
      due.push_back(e.job);
      e.next = e.schedule->Next(now);
    }
  }
  std::size_t started = 0;
  for (auto& job : due) {
    try {
      run_(std::move(job));
      ++started;
    } catch (const std::exception& e) {
      hublog::Errorf("cron run not started: %v", e.what());
    }
  }
  return started;
}

std::optional<TimePoint> Scheduler::NextTime(EntryId id) const {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.id == id) return e.next;
  }
  return std::nullopt;
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    RunDue();
    const TimePoint now = now_();
    lock.lock();
    if (stopping_) break;
    std::chrono::nanoseconds nap = kLongestNap;
    for (const Entry& e : entries_) {
      if (e.next) nap = std::min<std::chrono::nanoseconds>(nap, std::max<std::chrono::nanoseconds>(*e.next - now, {}));
    }
    wake_.wait_for(lock, nap);
  }
}

}  // namespace hubutils::cron

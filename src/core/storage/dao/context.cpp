#include "core/storage/dao/context.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/dao/handles.h"
#include "hublog/log.h"

namespace dao {

namespace internal {

// The savepoints of one transaction's open children, innermost last. SQLite
// keeps them as one stack whatever the contexts' parents: a RELEASE or
// ROLLBACK TO of one also ends every savepoint opened after it, so only the
// innermost may end.
class OpenChildren {
 public:
  explicit OpenChildren(std::shared_ptr<hubdb::Tx> tx) : tx_(std::move(tx)) {}
  ~OpenChildren() {
    while (!open_.empty()) open_.pop_back();  // innermost first, each rolls back
  }
  OpenChildren(const OpenChildren&) = delete;
  OpenChildren& operator=(const OpenChildren&) = delete;

  // A new savepoint's serial, or the SAVEPOINT statement's error.
  hubmodel::Result<uint64_t> Open() {
    const uint64_t serial = ++last_;
    auto sp = std::make_unique<hubdb::Savepoint>(hubdb::Client(tx_), Name(serial));
    if (sp->BeginError()) return hubmodel::Fail(*sp->BeginError());
    open_.push_back({serial, std::move(sp)});
    return serial;
  }

  hubmodel::Status End(uint64_t serial, bool release) {
    auto it = Find(serial);
    if (it == open_.end()) {
      return hubmodel::Fail(hubmodel::Error("sql: savepoint " + Name(serial) + " has already been released or rolled back"));
    }
    if (it + 1 != open_.end()) {
      return hubmodel::Fail(hubmodel::Error("dao: savepoint " + Name(serial) + " is not the innermost open one: " +
                                            Name(open_.back().serial) + " was begun after it and is still open"));
    }
    hubmodel::Status st = release ? it->savepoint->Release() : it->savepoint->Rollback();
    open_.pop_back();
    PopDropped();
    return st;
  }

  // The last copy of a child went away without an end: it rolls back now
  // when innermost, else once the children begun after it have ended.
  void Drop(uint64_t serial) {
    auto it = Find(serial);
    if (it == open_.end()) return;
    if (it + 1 == open_.end()) {
      open_.pop_back();
      PopDropped();
      return;
    }
    it->dropped = true;
    hublog::Errorf("tx child %s dropped while %s is open: it rolls back when that one ends", Name(serial),
                   Name(open_.back().serial));
  }

 private:
  struct Entry {
    uint64_t serial;
    std::unique_ptr<hubdb::Savepoint> savepoint;
    bool dropped = false;
  };
  static std::string Name(uint64_t serial) { return "dao_tx_" + std::to_string(serial); }
  std::vector<Entry>::iterator Find(uint64_t serial) {
    return std::find_if(open_.begin(), open_.end(), [&](const Entry& o) { return o.serial == serial; });
  }
  void PopDropped() {
    while (!open_.empty() && open_.back().dropped) open_.pop_back();
  }

  std::shared_ptr<hubdb::Tx> tx_;
  uint64_t last_ = 0;
  std::vector<Entry> open_;
};

// One child context's savepoint, shared by the child's copies.
class Child {
 public:
  explicit Child(std::shared_ptr<OpenChildren> children) : children_(std::move(children)) {
    if (auto opened = children_->Open()) {
      serial_ = *opened;
    } else {
      begin_error_ = opened.error();
    }
  }
  ~Child() {
    if (!begin_error_) children_->Drop(serial_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  hubmodel::Status End(bool release) {
    if (begin_error_) return hubmodel::Fail(*begin_error_);
    return children_->End(serial_, release);
  }

 private:
  std::shared_ptr<OpenChildren> children_;
  uint64_t serial_ = 0;
  std::optional<hubmodel::Error> begin_error_;
};

}  // namespace internal

Context WithStop(Context ctx, std::stop_token stop) {
  ctx.stop_ = std::move(stop);
  return ctx;
}

Context BeginTx(const Context& parent) {
  Context ctx;
  ctx.stop_ = parent.stop_;
  if (!parent.tx_) {
    ctx.tx_ = hubdb::Tx::Begin(PhotoDB());
    ctx.children_ = std::make_shared<internal::OpenChildren>(ctx.tx_);
    return ctx;
  }
  ctx.tx_ = parent.tx_;
  ctx.children_ = parent.children_;
  ctx.child_ = std::make_shared<internal::Child>(ctx.children_);
  return ctx;
}

hubmodel::Status CommitTx(const Context& ctx) {
  if (!ctx.tx_) {
    hublog::Errorf("tx is nil");
    return {};
  }
  return ctx.child_ ? ctx.child_->End(true) : ctx.tx_->Commit();
}

hubmodel::Status Rollback(const Context& ctx) {
  if (!ctx.tx_) {
    hublog::Errorf("tx is nil");
    return {};
  }
  return ctx.child_ ? ctx.child_->End(false) : ctx.tx_->Rollback();
}

hubmodel::Status InOwnTx(const std::function<hubmodel::Status(hubdb::Client&)>& fn) {
  auto tx = hubdb::Tx::Begin(PhotoDB());
  if (!tx->Open()) return tx->Commit();  // the begin's error
  hubdb::Client client(tx);
  if (auto st = fn(client); !st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

hubdb::Client GetDBFromContext(const Context& ctx) {
  if (ctx.tx()) return hubdb::Client(ctx.tx());
  return PhotoClient();
}

}  // namespace dao

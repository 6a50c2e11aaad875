#include "core/storage/dao/context.h"

#include <string>

#include "core/storage/dao/handles.h"
#include "hublog/log.h"

namespace dao {

Context WithStop(Context ctx, std::stop_token stop) {
  ctx.stop_ = std::move(stop);
  return ctx;
}

Context BeginTx(const Context& parent) {
  Context ctx;
  ctx.stop_ = parent.stop_;
  if (!parent.tx_) {
    ctx.tx_ = hubdb::Tx::Begin(PhotoDB());
    return ctx;
  }
  ctx.tx_ = parent.tx_;
  ctx.depth_ = parent.depth_ + 1;
  ctx.savepoint_ = std::make_shared<hubdb::Savepoint>(hubdb::Client(ctx.tx_), "dao_tx_" + std::to_string(ctx.depth_));
  return ctx;
}

hubmodel::Status CommitTx(const Context& ctx) {
  if (!ctx.tx_) {
    hublog::Errorf("tx is nil");
    return {};
  }
  return ctx.savepoint_ ? ctx.savepoint_->Release() : ctx.tx_->Commit();
}

hubmodel::Status Rollback(const Context& ctx) {
  if (!ctx.tx_) {
    hublog::Errorf("tx is nil");
    return {};
  }
  return ctx.savepoint_ ? ctx.savepoint_->Rollback() : ctx.tx_->Rollback();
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

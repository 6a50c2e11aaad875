#pragma once
// The photo.db transaction carried through a call chain.
//
// A Context is empty or carries one transaction. Copies share it. A child
// begun from a context that carries a transaction joins that transaction
// through a savepoint of its own, so a service may begin and end its own
// transaction whether or not its caller runs inside one: only the outermost
// commit commits.
//
// A Context may also carry a stop token (a user task's): the statements
// that take a context and say so end when a stop is requested.
//
// Like hubdb::Tx, a transaction and its children are meant for the thread
// that began them; copies may be passed along the call chain.

#include <functional>
#include <memory>
#include <stop_token>

#include "hubdb/db.h"
#include "hubmodel/error.h"

namespace dao {

namespace internal {
class OpenChildren;
class Child;
}  // namespace internal

class Context {
 public:
  Context() = default;
  // The transaction carried (shared with its children); null when none.
  const std::shared_ptr<hubdb::Tx>& tx() const { return tx_; }
  // The stop token carried; one without a stop state when none.
  const std::stop_token& stop() const { return stop_; }

 private:
  friend Context WithStop(Context ctx, std::stop_token stop);
  friend Context BeginTx(const Context& parent);
  friend hubmodel::Status CommitTx(const Context& ctx);
  friend hubmodel::Status Rollback(const Context& ctx);
  std::shared_ptr<hubdb::Tx> tx_;
  // The children of tx_ still open, shared by every context of tx_.
  std::shared_ptr<internal::OpenChildren> children_;
  // A child's scope inside tx_; null for the outermost context.
  std::shared_ptr<internal::Child> child_;
  std::stop_token stop_;
};

// `ctx` carrying `stop` as well (replacing a token it carried).
Context WithStop(Context ctx, std::stop_token stop);

// Without a transaction in `parent`: a context carrying a new photo.db
// transaction (waits for the photo.db connection). A failed begin is not
// reported here: every statement through the context and the commit return
// that error.
//
// The child carries the parent's stop token.
//
// With one: a child joining it through a savepoint of its own (a name no
// other child of the transaction has). The open children of a transaction
// nest in the order they were begun, siblings too: a child begun while
// another is open lies inside it, so once released its work is kept or
// undone with that one's. End them the innermost (latest begun) first, and
// before their parent.
// When the last copy of a context goes away without CommitTx or Rollback,
// its work is undone: the outermost rolls its transaction back and frees the
// connection, a child rolls back to its savepoint (a child dropped while a
// later one is still open does so once that one has ended).
Context BeginTx(const Context& parent = {});

// Ends the context's work and returns the database's error (or the kept
// error of a failed begin; ending twice is an error). The outermost commits
// or rolls back its transaction. A child's CommitTx releases its savepoint:
// its work becomes part of the parent's and is committed or undone with it.
// A child's Rollback undoes only its own work (with the released work of
// children begun after it); the parent goes on. Ending a child while a child
// begun after it is still open is an error that ends nothing: the child
// stays open, to be ended once the later ones have.
// Without a transaction both log "tx is nil" and succeed.
hubmodel::Status CommitTx(const Context& ctx);
hubmodel::Status Rollback(const Context& ctx);

// Runs fn in a photo.db transaction of its own: commits when fn succeeds,
// else rolls back and returns fn's error (the commit's error when that
// fails). Waits for the photo.db connection when another thread holds it;
// called while the calling thread holds a photo.db transaction itself, it
// fails at once with hubdb's error and fn does not run.
hubmodel::Status InOwnTx(const std::function<hubmodel::Status(hubdb::Client&)>& fn);

// The context's transaction, else the plain photo handle. Inside a
// transaction every photo.db statement must go through this: the plain
// handle's only connection is the transaction's (a statement on it from the
// same thread fails instead of waiting forever). Throws hubmodel::Error when
// no photo handle is bound.
hubdb::Client GetDBFromContext(const Context& ctx);

}  // namespace dao

/*
 * Serves the share-link calls over gRPC and keeps the links in an SQLite file. A signed call
 * passes through Signed, which logs it, applies a fault, checks the signature and only then runs
 * the method's body under the mutex. Store needs that lock, since its single connection and the
 * change count it reads are shared by all calls. GetDefaultLink takes the same logging and fault
 * step but needs neither signature nor store. Start opens the file before it listens, so no call
 * meets a closed store.
 */
#include "sharelink/server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "common/request_log.h"
#include "hubutils/digest/md5.h"
#include "nas/sharelinksrv/service.grpc.pb.h"

namespace sim::sharelink {
namespace {

constexpr uint32_t kNotFound = 404;

std::string NewLinkId() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so drawing needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are included. The array holds 62 characters and a closing NUL, so sizeof is 63 and
  // the last usable index is 61.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  std::string id(12, ' ');
  for (char& c : id) c = kChars[pick(rng)];
  return id;
}

// The links' file: one connection, used under the server's mutex.
class Store {
 public:
  std::expected<void, std::string> Open(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return std::unexpected("cannot open " + path);
    // An existing table is kept, so links survive a restart. seq grows with each insert and gives
    // List its creation order.
    if (!Exec("CREATE TABLE IF NOT EXISTS links(seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, "
              "uid INTEGER NOT NULL, type INTEGER NOT NULL, name TEXT NOT NULL, max_access INTEGER NOT NULL, "
              "access INTEGER NOT NULL DEFAULT 0, valid_to INTEGER NOT NULL, passwd TEXT NOT NULL, "
              "created_time INTEGER NOT NULL)")) {
      return std::unexpected(std::string("cannot create the links table: ") + sqlite3_errmsg(db_));
    }
    return {};
  }
  // sqlite3_open can leave a handle even when it fails, and that handle needs closing too; closing
  // a null pointer does nothing.
  ~Store() { sqlite3_close(db_); }

  Link Create(const LinkReq& r) {
    Link link;
    link.set_id(NewLinkId());
    link.set_name(r.name());
    link.set_maxaccess(r.maxaccess());
    link.set_validto(r.validto());
    link.set_passwd(r.passwd());
    link.set_uid(static_cast<int32_t>(r.uid()));
    // The two states are not stored. Read sets the same constants, so a created link and one read
    // back agree.
    link.set_status("valid");
    link.set_accessstatus("open");
    link.set_createdtime(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    Run("INSERT INTO links(id, uid, type, name, max_access, valid_to, passwd, created_time) VALUES(?,?,?,?,?,?,?,?)",
        [&](sqlite3_stmt* s) {
          Text(s, 1, link.id());
          sqlite3_bind_int64(s, 2, r.uid());
          sqlite3_bind_int64(s, 3, r.type());
          Text(s, 4, link.name());
          sqlite3_bind_int64(s, 5, link.maxaccess());
          sqlite3_bind_int64(s, 6, link.validto());
          Text(s, 7, link.passwd());
          sqlite3_bind_int64(s, 8, link.createdtime());
        });
    return link;
  }

  bool Update(const LinkReq& r) {
    // All four fields are replaced, even by empty values. The id must also match the owner and
    // type, or no row changes.
    Run("UPDATE links SET name = ?, max_access = ?, valid_to = ?, passwd = ? WHERE id = ? AND uid = ? AND type = ?",
        [&](sqlite3_stmt* s) {
          Text(s, 1, r.name());
          sqlite3_bind_int64(s, 2, r.maxaccess());
          sqlite3_bind_int64(s, 3, r.validto());
          Text(s, 4, r.passwd());
          Text(s, 5, r.id());
          sqlite3_bind_int64(s, 6, r.uid());
          sqlite3_bind_int64(s, 7, r.type());
        });
    // Counts the rows matched by the last statement, even if their values stayed the same. It
    // belongs to the connection, so no other statement may run in between.
    return sqlite3_changes(db_) > 0;
  }

  std::optional<Link> Get(const std::string& id, uint32_t uid, int32_t type) {
    std::optional<Link> out;
    Query("SELECT " + std::string(kColumns) + " FROM links WHERE id = ? AND uid = ? AND type = ?",
          [&](sqlite3_stmt* s) {
            Text(s, 1, id);
            sqlite3_bind_int64(s, 2, uid);
            sqlite3_bind_int64(s, 3, type);
          },
          [&](sqlite3_stmt* s) { out = Read(s); });
    return out;
  }

  // Every link of uid and type in creation order, of `ids` only when it is not empty.
  std::vector<Link> List(uint32_t uid, int32_t type, const google::protobuf::RepeatedPtrField<std::string>& ids) {
    std::vector<Link> out;
    Query("SELECT " + std::string(kColumns) + " FROM links WHERE uid = ? AND type = ? ORDER BY seq",
          [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, uid);
            sqlite3_bind_int64(s, 2, type);
          },
          [&](sqlite3_stmt* s) {
            Link link = Read(s);
            // The ids are filtered here rather than in the SQL, so the result follows creation
            // order, not the order of ids.
            if (ids.empty() || std::find(ids.begin(), ids.end(), link.id()) != ids.end()) out.push_back(link);
          });
    return out;
  }

  bool Remove(const std::string& id, uint32_t uid) {
    // Unlike Get and Update, the type plays no part here.
    Run("DELETE FROM links WHERE id = ? AND uid = ?", [&](sqlite3_stmt* s) {
      Text(s, 1, id);
      sqlite3_bind_int64(s, 2, uid);
    });
    return sqlite3_changes(db_) > 0;
  }

 private:
  // Read fetches columns by position, so this order and its indexes must change together.
  static constexpr const char* kColumns = "id, uid, name, max_access, access, valid_to, passwd, created_time";

  static void Text(sqlite3_stmt* s, int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive the call.
    // Parameters count from 1, columns from 0.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static std::string Column(sqlite3_stmt* s, int i) {
    const auto* p = sqlite3_column_text(s, i);
    // The length is asked for after the text, so it is that of the text form. A NULL column
    // becomes "".
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i)) : std::string();
  }
  static Link Read(sqlite3_stmt* s) {
    Link link;
    link.set_id(Column(s, 0));
    link.set_uid(static_cast<int32_t>(sqlite3_column_int64(s, 1)));
    link.set_name(Column(s, 2));
    link.set_maxaccess(sqlite3_column_int64(s, 3));
    link.set_access(static_cast<int32_t>(sqlite3_column_int64(s, 4)));
    link.set_validto(sqlite3_column_int64(s, 5));
    link.set_passwd(Column(s, 6));
    link.set_createdtime(sqlite3_column_int64(s, 7));
    link.set_status("valid");
    link.set_accessstatus("open");
    return link;
  }
  bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
  // Prepares, binds, then calls row for each result. If preparing fails, the message goes to
  // standard error and neither callback runs, so the caller sees no rows.
  void Query(const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind,
             const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "vesk-sharelink-sim: %s\n", sqlite3_errmsg(db_));
      return;
    }
    bind(s);
    while (sqlite3_step(s) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
  }
  void Run(const std::string& sql, const std::function<void(sqlite3_stmt*)>& bind) {
    // A statement that returns no rows is carried out by the first step, so the row callback has
    // nothing to do.
    Query(sql, bind, [](sqlite3_stmt*) {});
  }

  sqlite3* db_ = nullptr;
};

template <class Req>
std::string Shown(const Req& r) {
  // Works on a copy, so the password is masked in the log but not in the request. Messages without
  // such a field skip this at compile time; an empty password is shown as empty.
  Req copy = r;
  if constexpr (requires { copy.passwd(); }) {
    if (!copy.passwd().empty()) copy.set_passwd("***");
  }
  return copy.ShortDebugString();
}

template <class Resp>
void Refuse(Resp* reply, uint32_t errno_value, const std::string& msg) {
  // The refusal travels in the reply, and callers still return gRPC status OK.
  reply->set_result("fail");
  reply->set_errno(errno_value);
  reply->set_errmsg(msg);
}

}  // namespace

struct Server::Impl final : SharelinkSrv::Service {
  std::mutex mutex;  // guards config and store
  std::shared_ptr<const Config> config;
  Store store;
  std::unique_ptr<grpc::Server> server;
  std::string socket;

  std::shared_ptr<const Config> Current() {
    std::lock_guard lock(mutex);
    return config;
  }

  // Logs the call, then applies its fault: the status to answer (a fault
  // that answers has filled `reply`), or std::nullopt to go on. `sign_ok`
  // is null for the unsigned method.
  template <class Req, class Resp>
  std::optional<grpc::Status> Enter(const char* method, const Req& request, Resp* reply, const Config& c,
                                    bool* sign_ok) {
    std::string verdict = "none";
    // Settled at compile time: Empty has no sign(), so the null sign_ok of GetDefaultLink is never
    // written through.
    if constexpr (requires { request.sign(); }) {
      *sign_ok = SignOk(c, request.sign());
      verdict = *sign_ok ? "ok" : "bad";
    }
    LogLine(std::string("request ") + method + " sign=" + verdict + " " + Shown(request));
    // Comes after the check but before a bad signature is refused, so a fault also answers badly
    // signed calls and counts them as uses.
    const Fault* f = c.TakeFault(method);
    if (!f) return std::nullopt;
    switch (f->action) {
      case FaultAction::kFail:
        Refuse(reply, f->errno_value, f->err_msg);
        return grpc::Status::OK;
      case FaultAction::kNoData:
        reply->set_result("succ");
        return grpc::Status::OK;
      case FaultAction::kStatus:
        return grpc::Status(static_cast<grpc::StatusCode>(f->code), f->err_msg);
      case FaultAction::kDelay:
        // No lock is held here, so other calls go on. Returning nullopt lets the signature check
        // follow as usual.
        std::this_thread::sleep_for(std::chrono::milliseconds(f->delay_ms));
        return std::nullopt;
    }
    return std::nullopt;
  }

  static bool SignOk(const Config& c, const SignEntity& s) {
    // With app_name "a", timestamp "5" and machine_id "m", the digest is taken over "a`5`m". An
    // empty timestamp is refused whatever the digest.
    const std::string want = hubutils::digest::Md5Hex(c.app_name + "`" + s.timestamp() + "`" + c.machine_id);
    return !s.timestamp().empty() && s.sign() == want;
  }

  // Runs a signed method: logging, faults and the signature check first.
  template <class Req, class Resp, class Body>
  grpc::Status Signed(const char* method, const Req* request, Resp* reply, Body body) {
    // Kept until the end of the call, since the fault used in Enter lies inside it.
    auto c = Current();
    bool sign_ok = false;
    if (auto status = Enter(method, *request, reply, *c, &sign_ok)) return *status;
    if (!sign_ok) {
      Refuse(reply, c->bad_sign_errno, "invalid sign");
      return grpc::Status::OK;
    }
    // Taken only now because Current locks the same mutex. For that reason body must not call
    // Current.
    std::lock_guard lock(mutex);
    body();
    return grpc::Status::OK;
  }

  grpc::Status CreateLink(grpc::ServerContext*, const LinkReq* r, LinkResp* reply) override {
    return Signed("CreateLink", r, reply, [&] {
      *reply->mutable_data() = store.Create(*r);
      reply->set_result("succ");
    });
  }
  grpc::Status UpdateLink(grpc::ServerContext*, const LinkReq* r, LinkResp* reply) override {
    return Signed("UpdateLink", r, reply, [&] {
      // Leaves only the lambda. After a successful update the link is read back under the same
      // lock, so it is there, and it brings fields the request lacks, such as the creation time.
      if (!store.Update(*r)) return Refuse(reply, kNotFound, "link not found");
      *reply->mutable_data() = *store.Get(r->id(), r->uid(), r->type());
      reply->set_result("succ");
    });
  }
  grpc::Status GetLink(grpc::ServerContext*, const LinkReq* r, LinkResp* reply) override {
    return Signed("GetLink", r, reply, [&] {
      auto link = store.Get(r->id(), r->uid(), r->type());
      if (!link) return Refuse(reply, kNotFound, "link not found");
      *reply->mutable_data() = *link;
      reply->set_result("succ");
    });
  }
  grpc::Status ListLink(grpc::ServerContext*, const ListReq* r, ListLinkResp* reply) override {
    return Signed("ListLink", r, reply, [&] {
      std::vector<Link> all = store.List(r->uid(), r->type(), r->idlist());
      ListLinkPage* page = reply->mutable_data();
      // The total counts every match, not just the page returned.
      page->set_total(static_cast<int64_t>(all.size()));
      size_t first = 0, count = all.size();
      if (r->pageszie() > 0) {
        // Pages count from 1, and lower numbers mean the first. With 25 links, page 3 and size 10,
        // first is 20 and links 20 to 24 are sent. Without a size all are sent; a page past the
        // end is empty.
        first = static_cast<size_t>(std::max(r->page(), 1) - 1) * static_cast<size_t>(r->pageszie());
        count = static_cast<size_t>(r->pageszie());
      }
      for (size_t i = first; i < all.size() && i < first + count; ++i) *page->add_list() = all[i];
      reply->set_result("succ");
    });
  }
  grpc::Status RemoveLink(grpc::ServerContext*, const LinkRemoveReq* r, LinkRemoveResp* reply) override {
    return Signed("RemoveLink", r, reply, [&] {
      LinkRemove* data = reply->mutable_data();
      for (const auto& id : r->idlist()) {
        // A failed id does not stop the rest, and the call still succeeds. An id given twice is
        // removed once and then listed as failed.
        if (!store.Remove(id, r->uid())) data->add_failedidlist(id);
      }
      data->set_failedcount(data->failedidlist_size());
      reply->set_result("succ");
    });
  }
  grpc::Status GetDefaultLink(grpc::ServerContext*, const google::protobuf::Empty* r,
                              DefaultLinkResp* reply) override {
    auto c = Current();
    if (auto status = Enter("GetDefaultLink", *r, reply, *c, nullptr)) return *status;
    reply->mutable_data()->set_defaultlink(c->default_link);
    reply->set_result("succ");
    return grpc::Status::OK;
  }
};

Server::Server(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::make_shared<const Config>(std::move(config));
}

Server::~Server() {
  // Shutdown waits for running calls, which still use the store and config, before the members are
  // destroyed. The pointer is null if Start never succeeded.
  if (impl_->server) impl_->server->Shutdown();
}

std::expected<void, std::string> Server::Start() {
  const Config& c = *impl_->config;
  if (auto opened = impl_->store.Open(c.db); !opened) return opened;
  impl_->socket = c.socket;
  // A socket file left from an earlier run would make listening fail.
  unlink(c.socket.c_str());
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("unix://" + c.socket, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  // BuildAndStart signals failure with a null pointer, not an exception.
  if (!impl_->server) return std::unexpected("cannot listen on " + c.socket);
  // The file exists only once the server listens, so its mode is set last; 0666 lets processes of
  // other users connect.
  chmod(c.socket.c_str(), 0666);
  return {};
}

void Server::Reload(Config config) {
  // Built before locking, so calls wait only for the pointer swap. The open store and the socket
  // are left alone.
  auto next = std::make_shared<const Config>(std::move(config));
  std::lock_guard lock(impl_->mutex);
  impl_->config = std::move(next);
}

void Server::RemoveSockets() {
  // Uses the path Start recorded, so a reload with another socket does not change which file is
  // removed.
  if (!impl_->socket.empty()) unlink(impl_->socket.c_str());
}

}  // namespace sim::sharelink

/*
 * Gives the vector stores their tables and their way of running SQL. EnsureTable looks for a table
 * first in the process-wide set, then on the server, and runs the creation statements only when
 * both miss. Statement values go through Params, which hands back the placeholder to splice into
 * the SQL, so the text must be complete before Run reads the values. Run executes on a given
 * transaction, TryExec calls it on a pooled connection, and Exec turns the returned error into a
 * throw.
 */
#include "core/storage/vectordb/table.h"

#include <charconv>
#include <mutex>
#include <unordered_set>

#include "core/storage/vectordb/tool.h"
#include "pgvector-host/vector_text.h"

namespace vectordb::internal {

using hubmodel::Error;

namespace {

// Each method locks for its one set operation only. Two threads may both miss a name and both add
// it, which leaves the set the same.
class KnownTables {
 public:
  bool Has(const std::string& t) {
    std::lock_guard lock(mu_);
    return names_.contains(t);
  }
  void Add(const std::string& t) {
    std::lock_guard lock(mu_);
    names_.insert(t);
  }
  void Remove(const std::string& t) {
    std::lock_guard lock(mu_);
    names_.erase(t);
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> names_;
};

KnownTables& Known() {
  static KnownTables k;
  return k;
}

// `format` with every "%s" replaced by `table`.
std::string Fill(std::string_view format, const std::string& table) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // At the last character substr yields a single character, so a trailing percent sign is copied
    // as it is. For table t, "%s_prompt ON %s" becomes "t_prompt ON t".
    if (format.substr(i, 2) == "%s") {
      out += table;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::vector<std::string> FillAll(std::initializer_list<std::string_view> formats, const std::string& table) {
  std::vector<std::string> out;
  for (auto f : formats) out.push_back(Fill(f, table));
  return out;
}

bool FoundOnServer(pgvector_host::DB& db, const std::string& table) {
  Params p;
  std::string sql = "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() AND tablename = " + p.Text(table);
  return Exec(db, sql, p)[0][0].as<int64_t>() > 0;
}

}  // namespace

std::string PromptTable() { return "category_prompt_vector"; }
std::string FaceTable(int64_t user_id) { return "face_vector_" + std::to_string(user_id); }
std::string PhotoTable(int64_t user_id, int64_t shard) {
  return "user_photo_vector_" + std::to_string(user_id) + "_" + std::to_string(shard);
}
std::string PersonTable(int64_t user_id) { return "person_vector_" + std::to_string(user_id); }

// Index names begin with the table name because PostgreSQL keeps the indexes and tables of a
// schema in one namespace.
std::vector<std::string> PromptTableDdl() {
  return FillAll({"CREATE TABLE IF NOT EXISTS %s (id bigserial PRIMARY KEY, prompt varchar NOT NULL DEFAULT '', "
                  "vector vector(1024))",
                  "CREATE UNIQUE INDEX IF NOT EXISTS %s_prompt ON %s USING btree (prompt)",
                  "CREATE INDEX IF NOT EXISTS %s_vector ON %s USING hnsw (vector vector_l2_ops) WITH (m = 5, "
                  "ef_construction = 10)"},
                 PromptTable());
}

// An hnsw index built with vector_cosine_ops can serve only the cosine distance operator. The
// unique index on face_id is what an upsert keyed by that column relies on.
std::vector<std::string> FaceTableDdl(const std::string& table) {
  return FillAll({"CREATE TABLE IF NOT EXISTS %s (id BIGSERIAL PRIMARY KEY, face_id int8 NOT NULL, user_photo_id int8 "
                  "NOT NULL, person_id int8 NOT NULL default 0,source SMALLINT NOT NULL default 0, vector vector(512))",
                  "CREATE UNIQUE INDEX IF NOT EXISTS %s_face_id ON %s USING btree (face_id)",
                  "CREATE INDEX IF NOT EXISTS %s_person_id ON %s USING btree (person_id)",
                  "CREATE INDEX IF NOT EXISTS %s_user_photo_id ON %s USING btree (user_photo_id)",
                  "CREATE INDEX IF NOT EXISTS %s_cosine_vector ON %s USING hnsw (vector vector_cosine_ops) WITH (m = 5, "
                  "ef_construction = 10)"},
                 table);
}

std::vector<std::string> PhotoTableDdl(const std::string& table) {
  return FillAll({"CREATE TABLE IF NOT EXISTS %s (id bigserial PRIMARY KEY, user_photo_id int8 NOT NULL DEFAULT 0, "
                  "vector vector(1024))",
                  "CREATE INDEX IF NOT EXISTS %s_user_photo_id ON %s USING btree (user_photo_id)",
                  "CREATE INDEX IF NOT EXISTS %s_vector ON %s USING hnsw (vector vector_l2_ops) WITH (m = 5, "
                  "ef_construction = 10)"},
                 table);
}

std::vector<std::string> PersonTableDdl(const std::string& table) {
  return FillAll({"CREATE TABLE IF NOT EXISTS %s (id BIGSERIAL PRIMARY KEY,cluster int8 NOT NULL,type SMALLINT NOT "
                  "NULL,vector vector(512))",
                  "CREATE INDEX IF NOT EXISTS %s_cosine_vector ON %s USING hnsw (vector vector_cosine_ops) WITH (m = 5, "
                  "ef_construction = 10)",
                  "CREATE INDEX IF NOT EXISTS %s_cluster ON %s USING btree (cluster)",
                  "CREATE INDEX IF NOT EXISTS %s_type ON %s USING btree (type)"},
                 table);
}

bool TableExists(pgvector_host::DB& db, const std::string& table) {
  if (Known().Has(table)) return true;
  // A miss is not remembered, so the next call asks the server again.
  if (!FoundOnServer(db, table)) return false;
  Known().Add(table);
  return true;
}

void EnsureTable(pgvector_host::DB& db, const std::string& table, const std::vector<std::string>& ddl) {
  if (TableExists(db, table)) return;
  // The advisory lock lasts until the transaction ends. Leaving without commit rolls everything
  // back, so the table and its indexes appear together or not at all. Names that hash alike merely
  // wait for each other.
  auto st = db.WithConnection([&](pqxx::connection_base& c) {
    pqxx::work tx(c);
    Params p;
    Run(tx, "SELECT pg_advisory_xact_lock(hashtext(" + p.Text(table) + "))", p);
    for (const auto& sql : ddl) tx.exec(sql);
    tx.commit();
  });
  if (st) return;
  std::string code = pgvector_host::SqlState(st.error());
  if (code == "23505" || code == "42P07") return;
  throw Error::Wrap(st.error(), "create " + table);
}

std::shared_ptr<pgvector_host::DB> DBWithTable(const std::string& table, const std::vector<std::string>& ddl) {
  auto db = GetDB();
  EnsureTable(*db, table, ddl);
  return db;
}

void ForgetTable(const std::string& table) { Known().Remove(table); }

// Counts ptrs_ rather than values_, since a NULL adds a pointer but no text. It must run before
// the value is added: with two parameters present it gives $3.
std::string Params::Next() { return "$" + std::to_string(ptrs_.size() + 1); }

std::string Params::Text(std::string value) {
  std::string ph = Next();
  // A deque leaves its elements in place on push_back, so the c_str pointers taken earlier stay
  // valid. A vector could move short strings along with their inline buffers.
  values_.push_back(std::move(value));
  ptrs_.push_back(values_.back().c_str());
  return ph;
}

std::string Params::Int(int64_t value) { return Text(std::to_string(value)) + "::int8"; }

std::string Params::Float(double value) {
  char buf[40];
  // to_chars ignores the locale and writes the shortest text that reads back as the same double,
  // so 0.35 is sent as 0.35. The buffer is large enough for any double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return Text(std::string(buf, end)) + "::float8";
}

std::string Params::Null() {
  std::string ph = Next();
  ptrs_.push_back(nullptr);
  return ph;
}

std::string Params::Ids(std::span<const int64_t> ids) {
  // Builds a PostgreSQL array literal: ids 3 and 5 give {3,5}, sent as one parameter however many
  // there are. No ids give {}, which = ANY never matches.
  std::string text = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(ids[i]);
  }
  text += '}';
  return Text(std::move(text)) + "::int8[]";
}

std::string Params::Vector(std::span<const float> v, std::size_t dim) {
  auto text = pgvector_host::EncodeVector(v, dim);
  if (!text) throw text.error();
  return Text(std::move(*text)) + "::vector";
}

pqxx::result Run(pqxx::transaction_base& tx, const std::string& sql, const Params& params) {
  return tx.exec_params(sql, pqxx::prepare::make_dynamic_params(params.Values()));
}

hubmodel::Result<pqxx::result> TryExec(pgvector_host::DB& db, const std::string& sql, const Params& params) {
  pqxx::result r;
  auto st = db.WithConnection([&](pqxx::connection_base& c) {
    // nontransaction opens no transaction block, so the statement takes effect by itself. r is
    // declared outside the lambda to carry the rows out.
    pqxx::nontransaction tx(c);
    r = Run(tx, sql, params);
  });
  if (!st) return hubmodel::Fail(st.error());
  return r;
}

pqxx::result Exec(pgvector_host::DB& db, const std::string& sql, const Params& params) {
  auto r = TryExec(db, sql, params);
  if (!r) throw r.error();
  return *r;
}

}  // namespace vectordb::internal

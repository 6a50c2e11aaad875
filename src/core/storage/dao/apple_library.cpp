#include "core/storage/dao/apple_library.h"

#include <string>

#include "hubdb/common.h"
#include "hubdb/db.h"
#include "hublog/log.h"

namespace dao {

namespace {

// SQLite reads a name starting with "file:" as a URI even without asking for
// URIs; "./" in front of a relative name keeps it a plain path.
std::string PlainPath(std::string_view path) {
  std::string out;
  if (!path.starts_with('/')) out = "./";
  out.append(path);
  return out;
}

}  // namespace

hubmodel::Result<std::vector<entity::ZASSEST>> GetAllAppleFavoritePhotos(std::string_view path) {
  hubdb::OpenOptions options;
  options.filename = PlainPath(path);
  options.uri = false;
  options.read_only = true;
  options.create = false;
  options.untrusted = true;
  auto conn = hubdb::Conn::Open(options);
  if (!conn) {
    hublog::Errorf("open db :%v failed: %v", path, conn.error().Text());
    return hubmodel::Fail(conn.error());
  }
  // Statements run on the one connection opened above, which closes when
  // this function returns; the handle only names it.
  hubdb::Db library("apple-library", options);
  hubdb::Client client = hubdb::Client::Pinned(library, **conn);
  auto rows = hubdb::QueryRows<entity::ZASSEST>(client, "SELECT * FROM ZASSET WHERE ZFAVORITE = ?", 1);
  if (!rows) hublog::Errorf("query failed: %v", rows.error().Text());
  return rows;
}

}  // namespace dao

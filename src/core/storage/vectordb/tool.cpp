/*
 * Ties the vector server to the service's settings: GetDB, Stop and DBIsExist all take their
 * directory from BaseDir, so they address the same server.
 */
#include "core/storage/vectordb/tool.h"

#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubmodel/error.h"
#include "pgvector-host/host.h"

namespace vectordb {

namespace {
constexpr const char* kPasswordKey = "app.vectordb.password";
}

std::string BaseDir() { return hubconfig::GetString("app.storage.data") + "/pgvector"; }

std::shared_ptr<pgvector_host::DB> GetDB() {
  std::string password = hubconfig::GetString(kPasswordKey);
  // Checked before the host is asked for an instance, so a bad setting is reported under its key
  // and starts nothing.
  if (!pgvector_host::ValidPassword(password)) {
    throw hubmodel::Error(std::string(kPasswordKey) + (password.empty() ? " is not set" : " is not six decimal digits"));
  }
  auto db = pgvector_host::GetInstance(BaseDir(), password);
  if (!db) throw db.error();
  return *db;
}

void Stop() {
  if (auto st = pgvector_host::Stop(BaseDir()); !st) hublog::Errorf("stop vector db err: %v", st.error());
}

bool DBIsExist() { return pgvector_host::DBIsExist(BaseDir()); }

}  // namespace vectordb

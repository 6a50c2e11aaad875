/*
 * Keeps one vector per prompt in a single table, with each operation building one SQL statement
 * and running it on a handle that first has the table made when missing. Values go into a Params
 * object, which returns the text to put in the SQL, so the statement and its Params must be passed
 * on together.
 */
#include "core/storage/vectordb/category_prompt_vector.h"

#include "core/storage/vectordb/table.h"
#include "core/storage/vectordb/tool.h"

namespace vectordb {

using namespace internal;

namespace {

std::shared_ptr<pgvector_host::DB> PromptDB() { return DBWithTable(PromptTable(), PromptTableDdl()); }

void CheckPrompt(const std::string& prompt) {
  // libpq takes parameters as C strings: a NUL would cut the prompt short.
  if (prompt.find('\0') != std::string::npos) throw hubmodel::Error("prompt holds a NUL byte");
}

}  // namespace

void CategoryPromptVectorStore::DeleteAll() const { Exec(*PromptDB(), "TRUNCATE TABLE category_prompt_vector"); }

void CategoryPromptVectorStore::Create(const std::string& prompt, std::span<const float> vector) const {
  CheckPrompt(prompt);
  Params p;
  // The vector is checked against kPhotoDim while the SQL is built, before PromptDB() is called,
  // so a bad one never reaches the server.
  std::string sql = "INSERT INTO category_prompt_vector (prompt, vector) VALUES (" + p.Text(prompt) + ", " +
                    p.Vector(vector, kPhotoDim) + ")";
  Exec(*PromptDB(), sql, p);
}

std::optional<CategoryPromptVectorEntity> CategoryPromptVectorStore::SelectByPrompt(const std::string& prompt) const {
  CheckPrompt(prompt);
  Params p;
  std::string sql = "select prompt, vector from category_prompt_vector where prompt = " + p.Text(prompt);
  auto rows = Query<CategoryPromptVectorEntity>(*PromptDB(), sql, p);
  // Prompts are unique, so the first row is the only one.
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<CategoryPromptVectorEntity> CategoryPromptVectorStore::ListAll() const {
  return Query<CategoryPromptVectorEntity>(*PromptDB(), "select id, prompt, vector from category_prompt_vector",
                                           Params());
}

}  // namespace vectordb

// The magic-search routes through the real process, by signed requests of
// alice (and bob), with the service's own vector server seeded over libpq at
// chosen distances from the AI-manager simulator's text vectors, photo.db
// rows written directly, and the simulator switched between "no model",
// "model installed", "text-to-vector reports no model" and garbage answers.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/wait_until.h"

namespace itest::magic_search_process_test {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testproc::AiSim;
using testproc::BusSim;

constexpr const char* kSalt = "Mag1cSeArch5aLt0fTh3Fr0ntEnd7x";
constexpr const char* kApiKey = "5e0c3a71-9b2d-4f68-8a1e-3c7d9f2b4e60";
constexpr const char* kVectorPassword = "246801";
constexpr const char* kDo = "/p/api/v1/magic-search/do";
constexpr const char* kReady = "/p/api/v1/magic-search/ready";
constexpr std::size_t kDim = 1024;

// The installed-model query answers null data: no model installed.
constexpr const char* kNoModel = "faults:\n  - {path: /v1/install/installed-img-txt-rec-model, action: null_data}\n";
// The text-to-vector service reports the missing model.
constexpr const char* kTxtNoModel =
    "faults:\n  - {srvName: com.vesk.txt2vec, action: biz_error, code: 20701, msg: \"no image-text model\"}\n";
constexpr const char* kTxtGarbage = "faults:\n  - {srvName: com.vesk.txt2vec, action: non_json, body: \"<html>\"}\n";

// A pgvector literal of `v`.
std::string Literal(const std::vector<float>& v) {
  std::string out = "[";
  char buf[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%.9g", i ? "," : "", static_cast<double>(v[i]));
    out += buf;
  }
  return out + "]";
}

// `base` (padded to 1024) moved by `distance` along component `axis`: its L2
// distance to `base` is `distance`.
std::vector<float> At(std::vector<float> base, float distance, std::size_t axis) {
  base.resize(kDim, 0.0f);
  base[axis] += distance;
  return base;
}

// Runs `sql` on photo.db with SpatiaLite loaded (the photo table's geometry
// triggers need it); the error text, empty on success.
std::string ExecSpatial(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string err;
  char* msg = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_enable_load_extension(db, 1) != SQLITE_OK ||
      sqlite3_load_extension(db, "mod_spatialite.so", nullptr, &msg) != SQLITE_OK ||
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    err = msg ? msg : sqlite3_errmsg(db);
  }
  sqlite3_free(msg);
  sqlite3_close(db);
  return err;
}

class MagicSearchProcess : public testing::Test {
 protected:
  void Start(ServiceProcess::Env env, const std::string& aiExtra) {
    env["INFRA_WEB_FRONTEND__SALT"] = kSalt;
    env["INFRA_WEB_FRONTEND__API__KEY"] = kApiKey;
    p_ = std::make_unique<ServiceProcess>(env, BusSim::Config(), AiSim::Config(aiExtra));
    // postgres must traverse the working directory to its cluster.
    ASSERT_EQ(::chmod(p_->WorkDir().c_str(), 0755), 0);
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
    Call("GET", "/p/api/v1/search/filterlist", "", BusSim::kAliceToken);
    Call("GET", "/p/api/v1/search/filterlist", "", BusSim::kBobToken);
    ASSERT_TRUE(testproc::WaitUntil(
        [&] {
          alice_ = Query("SELECT id FROM user WHERE nas_uid = 1000");
          bob_ = Query("SELECT id FROM user WHERE nas_uid = 1001");
          return !alice_.empty() && !bob_.empty();
        },
        seconds(10)));
  }
  void TearDown() override {
    if (pg_) PQfinish(pg_);
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(90));
    }
  }

  HttpResponse Raw(const std::string& method, const std::string& target, const std::string& body = "",
                   const char* token = BusSim::kAliceToken) {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, token, method, target, body));
  }
  json Call(const std::string& method, const std::string& target, const std::string& body = "",
            const char* token = BusSim::kAliceToken) {
    auto r = Raw(method, target, body, token);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  json Do(const json& body, const char* token = BusSim::kAliceToken) { return Call("POST", kDo, body.dump(), token); }
  // The ids of a successful search, from `list` or, in the simple view, `idList`.
  std::vector<int64_t> Ids(const json& body) {
    json r = Do(body);
    EXPECT_EQ(r["code"], 0) << body << " -> " << r;
    std::vector<int64_t> out;
    const bool simple = body.value("viewMode", "") == "simple";
    const json& data = r["data"];
    if (!data.is_object()) return out;
    if (simple) {
      EXPECT_EQ(data["list"], json::array()) << body;
      for (const json& id : data["idList"]) out.push_back(id);
    } else {
      EXPECT_TRUE(data["idList"].is_null()) << body << " -> " << data;
      for (const json& v : data["list"]) out.push_back(v["id"]);
    }
    return out;
  }
  std::vector<int64_t> SimilarIds(const std::string& query) {
    json r = Call("GET", "/p/api/v1/magic-search/similar?" + query);
    EXPECT_EQ(r["code"], 0) << query << " -> " << r;
    std::vector<int64_t> out;
    if (r["data"]["list"].is_array()) {
      for (const json& v : r["data"]["list"]) out.push_back(v["id"]);
    }
    return out;
  }

  std::string Db() { return p_->WorkDir() + "/db/photo.db"; }
  std::string Query(const std::string& sql) { return QueryText(Db(), sql); }
  void Exec(const std::string& sql) { ASSERT_TRUE(ExecSql(Db(), sql)) << sql; }
  void ExecPhoto(const std::string& sql) { ASSERT_EQ(ExecSpatial(Db(), sql), "") << sql; }
  // Photo rows of `user` with user photo ids `ids` (photo ids the same).
  void AddPhotos(const std::string& user, std::initializer_list<int> ids) {
    for (int id : ids) {
      const std::string i = std::to_string(id);
      ExecPhoto("INSERT INTO photo (id, file_path, file_dir, file_name, file_type, category, has_thumbnail, uuid) VALUES (" +
           i + ", '/vol1/1000/m/p" + i + ".jpg', '/vol1/1000/m', 'p" + i + ".jpg', 'jpg', 'photo', 1, 'uuid-" + i +
           "')");
      Exec("INSERT INTO user_photo (id, photo_id, user_id, year, month, day, date_time) VALUES (" + i + ", " + i +
           ", " + user + ", 2024, 5, 6, '2024-05-06 07:08:09')");
    }
  }

  // The service's vector server, once it runs (the first vector request
  // starts it).
  void Pg(const std::string& sql) {
    if (pg_ == nullptr) {
      const std::string conninfo = "host=" + p_->WorkDir() + "/data/vesk-photos/pgvector/sock user=postgres password=" +
                                   kVectorPassword + " dbname=postgres sslmode=disable";
      pg_ = PQconnectdb(conninfo.c_str());
      ASSERT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
      PQsetNoticeProcessor(pg_, [](void*, const char*) {}, nullptr);
    }
    PGresult* res = PQexec(pg_, sql.c_str());
    const auto st = PQresultStatus(res);
    const std::string err = PQresultErrorMessage(res);
    PQclear(res);
    ASSERT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql.substr(0, 200) << ": " << err;
  }
  std::string PhotoTable(const std::string& user) { return "user_photo_vector_" + user + "_0"; }
  void AddVector(const std::string& user, int userPhotoId, const std::vector<float>& v) {
    Pg("INSERT INTO " + PhotoTable(user) + " (user_photo_id, vector) VALUES (" + std::to_string(userPhotoId) + ", '" +
       Literal(v) + "')");
  }
  void AddPrompt(const std::string& prompt, const std::vector<float>& v) {
    Pg("CREATE TABLE IF NOT EXISTS category_prompt_vector (id bigserial PRIMARY KEY, prompt varchar NOT NULL DEFAULT "
       "'', vector vector(1024))");
    Pg("INSERT INTO category_prompt_vector (prompt, vector) VALUES ('" + prompt + "', '" + Literal(v) + "')");
  }

  // The simulator's text vector, asked directly (unsigned; the simulator
  // serves it and logs it like any request).
  std::vector<float> TextVector(const std::string& text) {
    json call = {{"srvName", "com.vesk.txt2vec"}, {"method", "inferTxt2Vec"}, {"body", {{"txt", text}}}};
    auto r = Send(AiSim::kSocket, HttpRequest{"POST", "/v1/srv/call", {"Content-Type: application/json"}, call.dump()});
    json answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer["code"], 0) << r.body;
    return answer["data"]["embedding"].get<std::vector<float>>();
  }
  // The texts the service sent to the text-to-vector service, in order.
  std::vector<std::string> TxtCalls() {
    std::vector<std::string> out;
    for (const json& req : p_->Ai()->Requests()) {
      json body = json::parse(req.value("body", ""), nullptr, false);
      if (body.is_object() && body.value("srvName", "") == "com.vesk.txt2vec") out.push_back(body["body"]["txt"]);
    }
    return out;
  }
  std::size_t AiCalls() { return p_->Ai()->Requests().size(); }

  std::unique_ptr<ServiceProcess> p_;
  PGconn* pg_ = nullptr;
  std::string alice_, bob_;
};

// `text` percent-encoded for a query value.
std::string Escape(const std::string& text) {
  std::string out;
  char buf[4];
  for (unsigned char c : text) {
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

json AntiAlbum(const std::string& value) {
  return json::array({{{"filterName", "anti_album_id"}, {"filterValue", value}, {"subFilters", nullptr}}});
}

TEST_F(MagicSearchProcess, KeywordSearchThresholdsCategoriesAndModels) {
  ASSERT_NO_FATAL_FAILURE(
      Start({{"APP_VECTORDB_PASSWORD", kVectorPassword}}, std::string("installed_img_txt: clip-768\n") + kNoModel));
  const json empty = json::parse(R"({"list":[],"idList":[]})");

  // No vectors and no model.
  EXPECT_EQ(Call("POST", kReady), json::parse(R"({"code":20701,"msg":"model not found","data":null})"));
  EXPECT_EQ(Do({{"keyword", "cat"}}), json::parse(R"({"code":20701,"msg":"model not found","data":null})"));
  // Only punctuation: the empty answer, and nobody is asked.
  const std::size_t before = AiCalls();
  json bang = Do({{"keyword", "!!!"}});
  EXPECT_EQ(bang["code"], 0);
  EXPECT_EQ(bang["data"], empty);
  EXPECT_EQ(Do({{"keyword", "?!:2"}})["data"], empty);
  EXPECT_EQ(AiCalls(), before);

  // A model without vectors: ready, and the empty answer.
  p_->Ai()->Reload(AiSim::Config());
  EXPECT_EQ(Call("POST", kReady), json::parse(R"({"code":0,"msg":"","data":null})"));
  EXPECT_EQ(Do({{"keyword", "cat"}})["data"], empty);

  // 768-component vectors (stored padded) at 1.2 and 1.3 from "cat".
  AddPhotos(alice_, {101, 102, 103, 104});
  AddPhotos(bob_, {301});
  EXPECT_EQ(Call("POST", kReady, "", BusSim::kBobToken)["code"], 0);  // makes bob's table
  const std::vector<float> cat = TextVector("cat");
  ASSERT_EQ(cat.size(), 768u);
  ASSERT_NE(cat.back(), 0.0f);
  AddVector(alice_, 101, At(cat, 1.2f, 3));
  AddVector(alice_, 102, At(cat, 1.3f, 5));
  Exec("INSERT INTO user_album (id, name, user_id, source) VALUES (7, 'Trip', " + alice_ + ", 'user')");
  Exec("INSERT INTO album_user_photo (album_id, user_photo_id) VALUES (7, 101)");

  EXPECT_EQ(Ids({{"keyword", "cat"}}), (std::vector<int64_t>{101})) << "default 1.23";
  EXPECT_EQ(Ids({{"keyword", "cat:1.35"}}), (std::vector<int64_t>{101, 102}));
  EXPECT_EQ(Ids({{"keyword", "cat:1.35"}, {"viewMode", "simple"}}), (std::vector<int64_t>{101, 102}));
  EXPECT_EQ(Ids({{"keyword", "cat:1.25"}}), (std::vector<int64_t>{101}));
  json view = Do({{"keyword", "cat"}})["data"]["list"][0];
  EXPECT_EQ(view["photoUUID"], "uuid-101") << view;
  EXPECT_FALSE(view.contains("ownerName")) << view;
  EXPECT_TRUE(view["additional"]["thumbnail"].is_object()) << view;
  // ":0" is no threshold: the colon goes as punctuation.
  Do({{"keyword", "cat:0"}});
  EXPECT_EQ(TxtCalls().back(), "cat0");
  Do({{"keyword", "c-a.t"}});
  EXPECT_EQ(TxtCalls().back(), "cat");

  // Anti-album filter.
  struct AntiCase {
    const char* value;
    std::vector<int64_t> want;
  } antiCases[] = {{"7", {102}}, {"0", {101, 102}}, {"abc", {101, 102}}, {"8", {101, 102}}};
  for (const auto& c : antiCases) {
    EXPECT_EQ(Ids({{"keyword", "cat:1.35"}, {"antiFilters", AntiAlbum(c.value)}}), c.want) << c.value;
  }
  EXPECT_EQ(Do({{"keyword", "cat"}, {"antiFilters", AntiAlbum("7")}})["data"], empty);
  // Only alice's photos: not bob's 301, whose vector stray in her table is
  // nearest, nor his own closer one.
  AddVector(alice_, 301, At(cat, 0.5f, 7));
  AddVector(bob_, 301, At(cat, 0.1f, 7));
  EXPECT_EQ(Ids({{"keyword", "cat"}}), (std::vector<int64_t>{101}));
  EXPECT_EQ(Ids({{"keyword", "cat"}, {"viewMode", "simple"}}), (std::vector<int64_t>{101}));

  // A category with a stored prompt vector of the user's dimension: its own
  // distance (1.24 for 湖泊, not the default 1.23) and no text-to-vector call.
  std::vector<float> lake(768, 0.0f);
  lake[767] = 1.0f;
  AddPrompt("湖泊", At(lake, 0.0f, 0));
  AddVector(alice_, 103, At(lake, 1.235f, 11));
  AddVector(alice_, 104, At(lake, 1.3f, 13));
  const std::size_t txtBefore = TxtCalls().size();
  EXPECT_EQ(Ids({{"keyword", "湖泊"}}), (std::vector<int64_t>{103}));
  EXPECT_EQ(Ids({{"keyword", "湖泊:1.31"}}), (std::vector<int64_t>{103, 104}));
  EXPECT_EQ(TxtCalls().size(), txtBefore);
  // A stored prompt of another dimension is not used: the keyword is asked.
  AddPrompt("河流", At(std::vector<float>(kDim, 0.5f), 0.0f, 0));
  Do({{"keyword", "河流"}});
  ASSERT_EQ(TxtCalls().size(), txtBefore + 1);
  EXPECT_EQ(TxtCalls().back(), "河流");

  // The text-to-vector service reports no model: a category keyword answers
  // the category's photos, closest first and only alice's; others 20701.
  Exec("INSERT INTO user_photo_category (user_id, user_photo_id, category_name, main_category_name, distance) VALUES (" +
       alice_ + ", 101, '海滩', 'scene', 0.3), (" + alice_ + ", 102, '海滩', 'scene', 0.1), (" + alice_ +
       ", 301, '海滩', 'scene', 0.05), (" + bob_ + ", 103, '海滩', 'scene', 0.01)");
  p_->Ai()->Reload(AiSim::Config(kTxtNoModel));
  EXPECT_EQ(Ids({{"keyword", "海滩"}}), (std::vector<int64_t>{102, 101}));
  EXPECT_EQ(Ids({{"keyword", "海滩"}, {"antiFilters", AntiAlbum("7")}}), (std::vector<int64_t>{102}));
  EXPECT_EQ(Do({{"keyword", "cat"}}), json::parse(R"({"code":20701,"msg":"model not found","data":null})"));
  EXPECT_EQ(Ids({{"keyword", "湖泊"}}), (std::vector<int64_t>{103})) << "the stored prompt needs no service";

  // Garbage from the AI manager: an error answer, and the process stays up.
  p_->Ai()->Reload(AiSim::Config(kTxtGarbage));
  json garbage = Do({{"keyword", "cat"}});
  EXPECT_EQ(garbage["code"], 1001) << garbage;
  EXPECT_TRUE(p_->Running());
  EXPECT_EQ(Call("POST", kReady)["code"], 0);

  // Photo vectors of 1024 components and a query of 768: not matched.
  p_->Ai()->Reload(AiSim::Config());
  Pg("TRUNCATE " + PhotoTable(alice_));
  AddVector(alice_, 101, std::vector<float>(kDim, 0.01f));
  EXPECT_EQ(Do({{"keyword", "cat"}}), json::parse(R"({"code":4031,"msg":"model not matched","data":null})"));
}

TEST_F(MagicSearchProcess, BadBodiesAndEmptyKeywords) {
  ASSERT_NO_FATAL_FAILURE(Start({{"APP_VECTORDB_PASSWORD", kVectorPassword}}, "installed_img_txt: clip-768\n"));
  struct Case {
    const char* name;
    std::string body;
    json want;
  } cases[] = {
      {"empty keyword", R"({"keyword":""})",
       json::parse(R"({"code":400,"msg":"keywords can not be empty","data":null})")},
      {"no keyword", R"({"viewMode":"simple"})",
       json::parse(R"({"code":400,"msg":"keywords can not be empty","data":null})")},
      {"not JSON", "{", json::parse(R"({"code":1001,"msg":"System busy, please retry later.","data":null})")},
      {"keyword of another type", R"({"keyword":5})",
       json::parse(R"({"code":1001,"msg":"System busy, please retry later.","data":null})")},
      {"anti-filters of another type", R"({"keyword":"cat","antiFilters":"x"})",
       json::parse(R"({"code":1001,"msg":"System busy, please retry later.","data":null})")},
  };
  const std::size_t before = AiCalls();
  for (const auto& c : cases) {
    auto r = Raw("POST", kDo, c.body);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(json::parse(r.body, nullptr, false), c.want) << c.name << ": " << r.body;
  }
  EXPECT_EQ(AiCalls(), before);
  EXPECT_TRUE(p_->Running());
}

TEST_F(MagicSearchProcess, SimilarPhotosCategoryPromptsAndPhrases) {
  ASSERT_NO_FATAL_FAILURE(Start({{"APP_VECTORDB_PASSWORD", kVectorPassword}}, "installed_img_txt: clip-768\n"));
  AddPhotos(alice_, {201, 202, 203, 204, 205, 206});
  AddPhotos(bob_, {301});
  EXPECT_EQ(Call("POST", kReady)["code"], 0);  // makes alice's table
  std::vector<float> base(768, 0.02f);
  AddVector(alice_, 201, At(base, 0.0f, 0));
  AddVector(alice_, 202, At(base, 0.85f, 1));
  AddVector(alice_, 202, At(base, 0.5f, 2));
  AddVector(alice_, 203, At(base, 0.95f, 3));
  AddVector(alice_, 301, At(base, 0.1f, 4));

  const json notRecognized = json::parse(
      R"({"code":4041,"msg":"This photo has not been fully recognized. Please complete the intelligent recognition first","data":null})");
  EXPECT_EQ(Call("GET", "/p/api/v1/magic-search/similar?id=204"), notRecognized);
  EXPECT_EQ(Call("GET", "/p/api/v1/magic-search/similar?id=201", "", BusSim::kBobToken), notRecognized)
      << "bob's vectors only";

  struct Case {
    const char* query;
    std::vector<int64_t> want;
  } cases[] = {
      {"id=201", {201, 202}},                      // 0.90 by default; 202 once for its two vectors
      {"id=201&distance=x", {201, 202}},           // not a number reads 0
      {"id=201&distance=1", {201, 202, 203}},      // nearest first; 301 is bob's
      {"id=201&distance=1&limit=2", {201, 202}},   // the limit counts bob's stray 301 too
      {"id=203&distance=0.5", {203}},
      {"id=201&distance=1&viewMode=simple", {}},   // ids in idList
  };
  for (const auto& c : cases) EXPECT_EQ(SimilarIds(c.query), c.want) << c.query;
  json simple = Call("GET", "/p/api/v1/magic-search/similar?id=201&distance=1&viewMode=simple");
  EXPECT_EQ(simple["data"], json::parse(R"({"list":[],"idList":[201,202,203]})"));
  json full = Call("GET", "/p/api/v1/magic-search/similar?id=201");
  EXPECT_TRUE(full["data"]["idList"].is_null()) << full;

  // Category prompts: 雪山 4 photos, 山 3, 登山徒步 2, 火山 1 of her own and
  // 5 rows of photos that are gone; 海滩 does not match; PPT only in capitals.
  std::string rows;
  auto row = [&](const std::string& user, int photo, const std::string& name) {
    rows += std::string(rows.empty() ? "" : ", ") + "(" + user + ", " + std::to_string(photo) + ", '" + name +
            "', 'scene', 0.2)";
  };
  for (int id : {201, 202, 203, 204}) row(alice_, id, "雪山");
  for (int id : {201, 202, 203}) row(alice_, id, "山");
  for (int id : {201, 202}) row(alice_, id, "登山徒步");
  row(alice_, 205, "火山");
  for (int id : {901, 902, 903, 904, 905}) row(alice_, id, "火山");
  for (int id : {201, 202, 203, 204, 205, 206}) row(alice_, id, "海滩");
  row(alice_, 206, "PPT");
  Exec("INSERT INTO user_photo_category (user_id, user_photo_id, category_name, main_category_name, distance) VALUES " +
       rows);
  struct Prompt {
    const char* keyword;
    const char* token;
    std::vector<std::string> want;
  } prompts[] = {
      {"山", BusSim::kAliceToken, {"雪山", "山", "登山徒步"}},
      {"雪", BusSim::kAliceToken, {"雪山"}},
      {"PPT", BusSim::kAliceToken, {"PPT"}},
      {"ppt", BusSim::kAliceToken, {}},
      {"", BusSim::kAliceToken, {}},
      {"湖", BusSim::kAliceToken, {}},
      {"山", BusSim::kBobToken, {}},
  };
  for (const auto& c : prompts) {
    json r = Call("GET", "/p/api/v1/magic-search/category-prompt?keyword=" + Escape(c.keyword), "", c.token);
    EXPECT_EQ(r["code"], 0) << c.keyword;
    EXPECT_EQ(r["data"], (json{{"list", c.want}})) << c.keyword;
  }

  EXPECT_EQ(Call("GET", "/p/api/v1/magic-search/prompt")["data"],
            json::parse(R"({"list":["颜色鲜艳的花","证件","大合照","在公园散步","灯火通明的街道","小桥流水",)"
                        R"("孩子在玩耍","笑得很开心","美食","在餐厅吃饭","登高望远","夕阳下的沙滩"]})"));
}

TEST_F(MagicSearchProcess, VectorServerUnavailableGivesErrorAnswers) {
  // Without its password the vector server cannot be had.
  ASSERT_NO_FATAL_FAILURE(Start({}, "installed_img_txt: clip-768\n"));
  for (const auto& [method, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", kReady, ""},
           {"POST", kDo, R"({"keyword":"cat"})"},
           {"GET", "/p/api/v1/magic-search/similar?id=1", ""}}) {
    json r = Call(method, target, body);
    EXPECT_EQ(r, json::parse(R"({"code":1001,"msg":"System busy, please retry later.","data":null})")) << target;
  }
  EXPECT_TRUE(p_->Running());
  EXPECT_EQ(Get(kPublicSock, "/p/api/v1/health").status, 200);
}

}  // namespace
}  // namespace itest::magic_search_process_test

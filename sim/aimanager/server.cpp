/*
 * Serves the simulated AI manager's HTTP interface on a unix socket. Each request passes
 * Middleware (signature verdict, log line, injected fault, rejection) and then reaches a handler
 * set up by Register; /srv/call fans out further by service and method. Handlers take a snapshot
 * of the config through Current and keep the changing state (volume, GPU, installed models,
 * installations, loaded services, jobs) under one mutex. Installations have no thread of their own
 * and move on only when polled, while clustering runs on a detached thread that leaves its result
 * in a file. The constructor registers the routes, so Start only has to listen.
 */
#include "aimanager/server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "aimanager/dbscan.h"
#include "aimanager/vision.h"
#include "common/request_log.h"
#include "common/signature.h"
#include "common/web_faults.h"
#include "hubtime/period.h"
#include "hubutils/jsondecode/decode.h"
#include "hubweb/context.h"
#include "hubweb/engine.h"
#include "hubweb/server.h"

namespace sim::ai {

using hubutils::jsondecode::Member;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Business codes of the simulated service.
constexpr int64_t kErrBadBody = 20000;
constexpr int64_t kErrUnknownService = 20001;
constexpr int64_t kErrBadVolume = 20101;
constexpr int64_t kErrUnknownGpu = 20102;
constexpr int64_t kErrUnknownModel = 20201;
constexpr int64_t kErrModelUnavailable = 20202;
constexpr int64_t kErrInstalling = 20203;
constexpr int64_t kErrBadPicture = 20301;
constexpr int64_t kErrNoFaceModel = 20601;
constexpr int64_t kErrNoImgTxtModel = 20701;
constexpr int64_t kErrUnknownRequest = 20801;

constexpr const char* kFaceDet = "com.vesk.face_det";
constexpr const char* kImg2Vec = "com.vesk.img2vec";
constexpr const char* kTxt2Vec = "com.vesk.txt2vec";
constexpr const char* kCluster = "com.vesk.cluster";

void Ok(hubweb::Context& ctx, const json& data = nullptr) { Answer(ctx, 0, "success", data); }
void Biz(hubweb::Context& ctx, int64_t code, const std::string& msg) { Answer(ctx, code, msg, nullptr); }

// The body as a JSON object; null when it is not one.
json ObjectBody(hubweb::Context& ctx) {
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so ends as null like any other non-object body.
  json body = json::parse(ctx.Body(), nullptr, false);
  return body.is_object() ? body : json();
}

json FloatArray(const std::vector<float>& v) {
  // Starts as an explicit array so that an empty vector is sent as [] and not as null.
  json out = json::array();
  for (float x : v) out.push_back(x);
  return out;
}

// The order matters: Process uses the value as an index into its name and percentage tables.
enum Step { kIdle, kDownloading, kInstalling, kCompleted };

// One model kind's installation. `since` is when the current step began; `reported` tells whether
// a poll has seen it, and a step that was never reported is not left.
struct Install {
  Step step = kIdle;
  std::string model;
  Clock::time_point since;
  bool reported = false;
};

struct ClusterJob {
  // Atomic because the worker thread sets it without taking the state mutex.
  std::atomic<bool> written{false};
  bool reported = false;  // under the state mutex
};

struct ClusterWork {
  double eps = 0;
  int64_t min_samples = 0;
  std::string embeddings_file;
  std::string out_file;
};

// Reads the request file (one {"id", "embedding"} per line) and clusters
// its lines; a result text other than "succ" says what was wrong.
json ClusterResult(const ClusterWork& work) {
  std::ifstream in(work.embeddings_file);
  if (!in) return {{"result", "fail: cannot open " + work.embeddings_file}, {"data", {{"clusters", json::array()}}}};
  std::vector<std::vector<float>> points;
  size_t line_no = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_no;
    if (line.empty()) continue;
    json entry = json::parse(line, nullptr, false);
    // A missing "embedding" reads as null and fails the array test. The id only has to be present;
    // it is not used, since labels are matched to lines by position.
    if (!entry.is_object() || !entry.contains("id") || !entry["embedding"].is_array() ||
        !std::all_of(entry["embedding"].begin(), entry["embedding"].end(), [](const json& x) { return x.is_number(); })) {
      return {{"result", "fail: line " + std::to_string(line_no) + " is not {\"id\", \"embedding\"}"},
              {"data", {{"clusters", json::array()}}}};
    }
    points.push_back(entry["embedding"].get<std::vector<float>>());
    // The first vector sets the size that all later ones must have.
    if (points.back().size() != points.front().size()) {
      return {{"result", "fail: line " + std::to_string(line_no) + " has another vector size"},
              {"data", {{"clusters", json::array()}}}};
    }
  }
  // A file without points still succeeds, with an empty cluster list.
  return {{"result", "succ"}, {"data", {{"clusters", Dbscan(points, work.eps, work.min_samples)}}}};
}

}  // namespace

struct Server::Impl {
  std::mutex mutex;  // guards everything below
  std::shared_ptr<const Config> config;
  std::optional<int64_t> data_vol;
  std::string gpu_id;
  std::map<std::string, std::string> installed;  // kind -> model name
  std::map<std::string, Install> installs;       // kind -> installation
  std::set<std::string> loaded;                  // model services in use
  // Entries are not removed when a job ends, so its state can still be asked for later.
  std::map<std::string, std::shared_ptr<ClusterJob>> jobs;
  uint64_t next_job = 1;

  hubweb::Engine engine;
  // Declared after the engine and the state, so it is destroyed before them.
  std::unique_ptr<hubweb::Server> server;
  std::string socket;  // where Start listens

  // Hands out shared ownership, so a request goes on with the config it started with even if
  // Reload swaps in another. It locks the mutex, which is not recursive, so a caller must not
  // already hold it.
  std::shared_ptr<const Config> Current() {
    std::lock_guard lock(mutex);
    return config;
  }

  void Register();
  void Middleware(hubweb::Context& ctx);
  void Process(hubweb::Context& ctx, const std::string& kind);
  void InstallModel(hubweb::Context& ctx, const std::string& kind);
  void SrvCall(hubweb::Context& ctx);
  void StartCluster(hubweb::Context& ctx, const json& body);
  void RequestState(hubweb::Context& ctx, const json& body);
};

void Server::Impl::Middleware(hubweb::Context& ctx) {
  std::shared_ptr<const Config> cfg = Current();
  std::string verdict = SignVerdict(cfg->salt, cfg->api_key, ctx);
  LogRequest(ctx, verdict);

  std::string srv_name, method;
  // All service calls share this one path, so the service and method are taken from the body to
  // let a fault target a single method.
  if (ctx.Path() == "/v1/srv/call") {
    json call = ObjectBody(ctx);
    if (call.is_object()) {
      srv_name = call.value("srvName", "");
      method = call.value("method", "");
    }
  }
  // Faults come before the signature check, so an injected failure wins over a 401. When
  // ApplyFault returns false the request carries on as usual.
  if (const Fault* fault = TakeFault(cfg->faults, ctx.Path(), srv_name, method)) {
    if (ApplyFault(ctx, *fault)) return ctx.Abort();
  }
  if (cfg->reject_bad_sign && verdict != "ok") {
    ctx.AbortWithStatus(401);
    return;
  }
  ctx.Next();
}

// Reports the progress of an installation and is also what moves it forward, by at most one step
// per poll.
void Server::Impl::Process(hubweb::Context& ctx, const std::string& kind) {
  const auto period = hubtime::Period("ai-sim-install-step", std::chrono::seconds(2));
  json data;
  {
    std::lock_guard lock(mutex);
    // A kind that was never installed gets an idle entry here and reports an empty step at 0
    // percent.
    Install& in = installs[kind];
    Clock::time_point now = Clock::now();
    // A step ends only once it has been reported and has lasted a full period, so a slow poller
    // still sees every step. With a period of 2 s and an install at 0 s, a first poll at 5 s says
    // "downloading", one at 6 s "installing", and "completed" comes no earlier than 8 s.
    if ((in.step == kDownloading || in.step == kInstalling) && in.reported && now - in.since >= period) {
      in.step = in.step == kDownloading ? kInstalling : kCompleted;
      in.since = now;
      in.reported = false;
      // Only now does the new model replace the installed one; until then calls keep using the old
      // one.
      if (in.step == kCompleted) installed[kind] = in.model;
    }
    in.reported = true;
    static const char* kNames[] = {"", "downloading", "installing", "completed"};
    static const float kPercent[] = {0, 30, 70, 100};
    data = {{"processing", kNames[in.step]}, {"percentage", kPercent[in.step]}, {"completed", in.step == kCompleted},
            {"errorCode", 0},                {"errorMsg", ""},                  {"modelName", in.model}};
  }
  Ok(ctx, data);
}

void Server::Impl::InstallModel(hubweb::Context& ctx, const std::string& kind) {
  json body = ObjectBody(ctx);
  // A missing key is added to this local copy as null, so it fails the string test instead of
  // throwing.
  if (!body.is_object() || !body["modelName"].is_string()) return Biz(ctx, kErrBadBody, "modelName is required");
  std::string name = body["modelName"];
  // Has to come before the lock below, since Current takes the same mutex. Holding cfg also keeps
  // the `model` pointer valid if a reload happens meanwhile.
  std::shared_ptr<const Config> cfg = Current();
  const Model* model = kind == "face" ? cfg->FindFaceModel(name) : cfg->FindImgTxtModel(name);
  if (model == nullptr) return Biz(ctx, kErrUnknownModel, "unknown model " + name);
  if (!model->available) return Biz(ctx, kErrModelUnavailable, "model " + name + " is not available");
  {
    std::lock_guard lock(mutex);
    Install& in = installs[kind];
    // A finished installation does not block a new one; only a running one does.
    if (in.step == kDownloading || in.step == kInstalling) {
      return Biz(ctx, kErrInstalling, "an installation is in progress");
    }
    in = Install{kDownloading, name, Clock::now(), false};
  }
  LogLine("install " + kind + " " + name);
  Ok(ctx);
}

void Server::Impl::Register() {
  engine.Use([this](hubweb::Context& ctx) { Middleware(ctx); });
  auto g = engine.Group("/v1");

  g.GET("/setting/requirement-check", [this](hubweb::Context& ctx) {
    const Requirement& r = Current()->requirement;
    Ok(ctx, {{"cpu", r.cpu},
             {"cpuRequirement", r.cpu_requirement},
             {"cpuPassed", r.cpu_passed},
             {"memory", r.memory},
             {"memoryRequirement", r.memory_requirement},
             {"memoryPassed", r.memory_passed},
             {"passed", r.passed}});
  });
  g.GET("/setting/detail", [this](hubweb::Context& ctx) {
    json data = json::object();
    {
      std::lock_guard lock(mutex);
      // The key is left out altogether while no volume has been set.
      if (data_vol) data["dataVol"] = *data_vol;
      data["gpuId"] = gpu_id;
    }
    Ok(ctx, data);
  });
  g.GET("/setting/gpus", [this](hubweb::Context& ctx) {
    json list = json::array();
    for (const Gpu& gpu : Current()->gpus) list.push_back({{"id", gpu.id}, {"name", gpu.name}});
    Ok(ctx, {{"list", list}});
  });
  g.POST("/setting/set-data-vol", [this](hubweb::Context& ctx) {
    json body = ObjectBody(ctx);
    // The type is tested before the value is read: 2.0 and "2" are refused for not being integers,
    // 0 for not being positive.
    if (!body.is_object() || !body["vol"].is_number_integer() || body["vol"].get<int64_t>() <= 0) {
      return Biz(ctx, kErrBadVolume, "vol must be a positive volume number");
    }
    std::lock_guard lock(mutex);
    data_vol = body["vol"].get<int64_t>();
    Ok(ctx);
  });
  // Takes the state mutex through Current, so set-gpu has to call it before taking its own lock.
  auto known_gpu = [this](const std::string& id) {
    std::shared_ptr<const Config> cfg = Current();
    return std::any_of(cfg->gpus.begin(), cfg->gpus.end(), [&](const Gpu& g) { return g.id == id; });
  };
  g.POST("/setting/validate-gpu", [known_gpu](hubweb::Context& ctx) {
    json body = ObjectBody(ctx);
    if (!body.is_object() || !body["gpuId"].is_string()) return Biz(ctx, kErrBadBody, "gpuId is required");
    Ok(ctx, {{"available", known_gpu(body["gpuId"])}});
  });
  g.POST("/setting/set-gpu", [this, known_gpu](hubweb::Context& ctx) {
    json body = ObjectBody(ctx);
    if (!body.is_object() || !body["gpuId"].is_string()) return Biz(ctx, kErrBadBody, "gpuId is required");
    std::string id = body["gpuId"];
    // An empty id goes back to the CPU.
    if (!id.empty() && !known_gpu(id)) return Biz(ctx, kErrUnknownGpu, "unknown gpu " + id);
    std::lock_guard lock(mutex);
    gpu_id = id;
    Ok(ctx);
  });

  // Both kinds get the same set of routes. The handlers capture `kind` by value because they run
  // long after this loop variable is gone.
  for (std::string kind : {"face", "img-txt-rec"}) {
    const bool face = kind == "face";
    g.GET("/install/" + kind + "-options", [this, face](hubweb::Context& ctx) {
      std::shared_ptr<const Config> cfg = Current();
      json models = json::array();
      for (const Model& m : face ? cfg->face_models : cfg->img_txt_models) {
        models.push_back({{"name", m.name}, {"size", m.size}, {"available", m.available}});
      }
      Ok(ctx, {{"models", models}});
    });
    g.POST("/install/" + kind, [this, kind](hubweb::Context& ctx) { InstallModel(ctx, kind); });
    g.GET("/install/" + kind + "-process", [this, kind](hubweb::Context& ctx) { Process(ctx, kind); });
    // These paths do not follow the pattern of the others, so they are spelled out for each kind.
    g.GET(face ? "/install/installed-face-model" : "/install/installed-img-txt-rec-model",
          [this, kind](hubweb::Context& ctx) {
            std::string name;
            {
              std::lock_guard lock(mutex);
              name = installed[kind];
            }
            Ok(ctx, name);
          });
    g.POST("/uninstall/" + kind, [this, kind, face](hubweb::Context& ctx) {
      {
        std::lock_guard lock(mutex);
        // Clears the installed model and also drops an installation in progress, which would
        // otherwise install the model again on later polls.
        installed[kind].clear();
        installs[kind] = Install{};
        if (face) {
          // The services that depend on the model go with it: one for faces, two for image-text.
          loaded.erase(kFaceDet);
        } else {
          loaded.erase(kImg2Vec);
          loaded.erase(kTxt2Vec);
        }
      }
      LogLine("uninstall " + kind);
      Ok(ctx);
    });
    g.POST(face ? "/install/cancel-face-install" : "/install/cancel-img-txt-rec-install",
           [this, kind](hubweb::Context& ctx) {
             bool cancelled = false;
             {
               std::lock_guard lock(mutex);
               Install& in = installs[kind];
               // Only a running installation is reset. The model installed before it stays in
               // place, and cancelling when nothing runs still answers success.
               if (in.step == kDownloading || in.step == kInstalling) {
                 in = Install{};
                 cancelled = true;
               }
             }
             if (cancelled) LogLine("cancel " + kind);
             Ok(ctx);
           });
  }

  g.POST("/srv/release", [this](hubweb::Context& ctx) {
    json body = ObjectBody(ctx);
    if (!body.is_object() || !body["srvName"].is_string()) return Biz(ctx, kErrBadBody, "srvName is required");
    std::string name = body["srvName"];
    if (name != kFaceDet && name != kImg2Vec && name != kTxt2Vec && name != kCluster) {
      return Biz(ctx, kErrUnknownService, "unknown service " + name);
    }
    bool was_loaded;
    {
      std::lock_guard lock(mutex);
      // erase returns how many entries it removed, which tells the log whether the service was in
      // use. Releasing an unloaded service is not an error, and releasing the cluster service does
      // not stop its jobs.
      was_loaded = loaded.erase(name) > 0;
    }
    LogLine("release " + name + (was_loaded ? "" : " (not loaded)"));
    Ok(ctx);
  });
  g.POST("/srv/call", [this](hubweb::Context& ctx) { SrvCall(ctx); });
}

void Server::Impl::SrvCall(hubweb::Context& ctx) {
  json call = ObjectBody(ctx);
  if (!call.is_object() || !call["srvName"].is_string() || !call["method"].is_string() || !call["body"].is_object()) {
    return Biz(ctx, kErrBadBody, "srvName, method and body are required");
  }
  const std::string srv = call["srvName"], method = call["method"];
  // This is a const reference, on which operator[] with an absent key is undefined behaviour, so
  // the fields below are read through Member.
  const json& body = call["body"];
  std::shared_ptr<const Config> cfg = Current();
  std::string face_model, img_txt_model;
  {
    std::lock_guard lock(mutex);
    // Both names are copied under one lock, so the rest of the call works without it and does not
    // see a later install or uninstall.
    face_model = installed["face"];
    img_txt_model = installed["img-txt-rec"];
  }
  // Marks the service as loaded. It takes the mutex itself, so call it only outside a locked
  // scope.
  auto use = [this, &srv] {
    std::lock_guard lock(mutex);
    loaded.insert(srv);
  };

  if (srv == kFaceDet && method == "inferFaceDetection") {
    if (face_model.empty()) return Biz(ctx, kErrNoFaceModel, "no face model installed");
    if (!Member(body, "image").is_string() || !Member(body, "confidence").is_number() || !Member(body, "resolution").is_number_integer()) {
      return Biz(ctx, kErrBadBody, "image, confidence and resolution are required");
    }
    // Comes after the argument checks but before the picture is read, so a malformed request does
    // not load the service while a bad picture does.
    use();
    auto faces = DetectFaces(Member(body, "image"), Member(body, "resolution").get<int>(), Member(body, "confidence").get<double>(),
                             cfg->face_marker, cfg->tolerance);
    if (!faces) return Biz(ctx, kErrBadPicture, faces.error());
    json list = json::array();
    for (const Face& f : *faces) {
      list.push_back({{"embedding", FloatArray(f.embedding)},
                      {"bbox", FloatArray({f.box.begin(), f.box.end()})},
                      {"gender", f.gender},
                      {"age", f.age}});
    }
    return Ok(ctx, {{"embeddingList", list}});
  }
  if ((srv == kImg2Vec && method == "inferImg2Vec") || (srv == kTxt2Vec && method == "inferTxt2Vec")) {
    if (img_txt_model.empty()) return Biz(ctx, kErrNoImgTxtModel, "no image-text model installed");
    const Model* model = cfg->FindImgTxtModel(img_txt_model);
    // The installed model may be missing from the list after a reload, because Reload keeps the
    // installed name; 512 is used then. Text and image vectors take their size from the same
    // model, so they have equal length.
    const size_t size = model ? static_cast<size_t>(model->vector_size) : 512;
    if (srv == kTxt2Vec) {
      if (!Member(body, "txt").is_string()) return Biz(ctx, kErrBadBody, "txt is required");
      use();
      return Ok(ctx, {{"embedding", FloatArray(TextVector(Member(body, "txt").get<std::string>(), size))}});
    }
    if (!Member(body, "image").is_string()) return Biz(ctx, kErrBadBody, "image is required");
    use();
    auto vector = ImageVector(Member(body, "image"), size);
    if (!vector) return Biz(ctx, kErrBadPicture, vector.error());
    return Ok(ctx, {{"embedding", FloatArray(*vector)}});
  }
  if (srv == kCluster && (method == "clusterEmbedding" || method == "multipleChildren")) {
    use();
    return StartCluster(ctx, body);
  }
  // Asking for the state does not mark the service as loaded, so polling after a release does not
  // bring it back.
  if (srv == kCluster && method == "get_request_state") return RequestState(ctx, body);
  if (srv == kCluster && method == "imageCompositionDetection") {
    if (!Member(body, "inputFile").is_string()) return Biz(ctx, kErrBadBody, "inputFile is required");
    use();
    auto collage = IsCollage(Member(body, "inputFile"), cfg->collage_divider, cfg->tolerance);
    if (!collage) return Biz(ctx, kErrBadPicture, collage.error());
    return Ok(ctx, {{"composition", *collage}});
  }
  Biz(ctx, kErrUnknownService, "unknown service method " + srv + " " + method);
}

// Registers a job, starts its worker and answers at once with the id to poll. Problems in the
// embeddings file are not reported here; they end up in the result text of the output file.
void Server::Impl::StartCluster(hubweb::Context& ctx, const json& body) {
  if (!Member(body, "eps").is_number() || !Member(body, "minSamples").is_number_integer() || !Member(body, "embeddingsFile").is_string() ||
      !Member(body, "outFile").is_string()) {
    return Biz(ctx, kErrBadBody, "eps, minSamples, embeddingsFile and outFile are required");
  }
  ClusterWork work{Member(body, "eps").get<double>(), Member(body, "minSamples").get<int64_t>(), Member(body, "embeddingsFile"),
                   Member(body, "outFile")};
  if (work.eps <= 0 || work.min_samples < 1) return Biz(ctx, kErrBadBody, "eps and minSamples must be positive");
  auto job = std::make_shared<ClusterJob>();
  std::string id;
  {
    std::lock_guard lock(mutex);
    id = "cluster-" + std::to_string(next_job++);
    // The job is stored before the answer goes out, so a client cannot poll an id that is not yet
    // known.
    jobs[id] = job;
  }
  // Fixed before the work starts, so the period is a minimum and not an extra delay. With a period
  // of 1 s, clustering that takes 0.3 s is held until 1 s, and clustering that takes 3 s is
  // written straight away.
  const Clock::time_point due = Clock::now() + hubtime::Period("ai-sim-cluster", std::chrono::seconds(1));
  // The thread is detached and may outlive the server object, so it captures copies and a shared
  // pointer to the job, never `this`.
  std::thread([job, work, id, due] {
    json result = ClusterResult(work);
    std::this_thread::sleep_until(due);
    // The result is written beside the target and then renamed over it, so a reader of out_file
    // never meets a half-written file. The inner scope closes the stream first, which flushes it.
    const std::string aside = work.out_file + ".part";
    {
      std::ofstream out(aside, std::ios::trunc);
      out << result.dump();
    }
    std::error_code ec;
    std::filesystem::rename(aside, work.out_file, ec);
    LogLine("cluster " + id + " " + result.value("result", "") + (ec ? " (cannot write: " + ec.message() + ")" : ""));
    // Set last, after the rename, so that polls do not report the end of the job before that step.
    job->written = true;
  }).detach();
  Ok(ctx, {{"requestId", id}});
}

void Server::Impl::RequestState(hubweb::Context& ctx, const json& body) {
  if (!Member(body, "requestId").is_string()) return Biz(ctx, kErrBadBody, "requestId is required");
  bool running;
  {
    std::lock_guard lock(mutex);
    auto it = jobs.find(Member(body, "requestId").get<std::string>());
    if (it == jobs.end()) return Biz(ctx, kErrUnknownRequest, "unknown request " + Member(body, "requestId").get<std::string>());
    // The first poll of a job says it is running even when the work is done, so a client sees that
    // state at least once. If the job ends at 1 s and is polled at 5 s and 6 s, the answers are
    // true, then false.
    running = !it->second->written || !it->second->reported;
    it->second->reported = true;
  }
  Ok(ctx, {{"running", running}});
}

Server::Server(Config config) : impl_(std::make_unique<Impl>()) {
  // The starting state is copied out before the config is moved from below.
  impl_->data_vol = config.data_vol;
  impl_->gpu_id = config.gpu_id;
  impl_->installed["face"] = config.installed_face;
  impl_->installed["img-txt-rec"] = config.installed_img_txt;
  impl_->config = std::make_shared<const Config>(std::move(config));
  impl_->Register();
}

Server::~Server() = default;

std::expected<void, std::string> Server::Start() {
  // Kept apart from the config so that RemoveSockets unlinks the path Start used, even if a reload
  // has since brought in another.
  impl_->socket = impl_->Current()->socket;
  try {
    impl_->server = hubweb::Server::StartUnix(impl_->engine, impl_->socket);
  } catch (const std::exception& e) {
    return std::unexpected("cannot listen on " + impl_->socket + ": " + e.what());
  }
  return {};
}

// Swaps the config only. Volume, GPU, installed models and jobs stay as they are, and a changed
// socket path does not move the listener.
void Server::Reload(Config config) {
  std::lock_guard lock(impl_->mutex);
  impl_->config = std::make_shared<const Config>(std::move(config));
}

void Server::RemoveSockets() {
  // The path is empty until Start has been called, and then there is nothing to remove.
  if (!impl_->socket.empty()) unlink(impl_->socket.c_str());
}

}  // namespace sim::ai

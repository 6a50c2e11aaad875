#include "aimanager/config.h"

#include <map>

#include "common/yaml_fields.h"

namespace sim::ai {

namespace {

using yaml::CheckKeys;
using yaml::Fail;
using yaml::ForEach;
using yaml::Get;
using yaml::GetList;
using yaml::Require;

FaultAction ParseAction(const std::string& text, const std::string& where) {
  static const std::map<std::string, FaultAction> kActions = {
      {"status", FaultAction::kStatus},     {"biz_error", FaultAction::kBizError},
      {"null_data", FaultAction::kNullData}, {"non_json", FaultAction::kNonJson},
      {"delay", FaultAction::kDelay},       {"close", FaultAction::kClose},
      {"close_mid_reply", FaultAction::kCloseMidReply},
  };
  auto it = kActions.find(text);
  if (it == kActions.end()) Fail(where, "unknown action \"" + text + "\"");
  return it->second;
}

Rgb ParseColour(const YAML::Node& node, const char* key, Rgb fallback) {
  std::vector<int> v = GetList<int>(node, key, "config", {fallback.begin(), fallback.end()});
  if (v.size() != 3 || std::any_of(v.begin(), v.end(), [](int c) { return c < 0 || c > 255; })) {
    Fail(key, "expected [red, green, blue], each 0 to 255");
  }
  return {v[0], v[1], v[2]};
}

std::vector<Model> ParseModels(const YAML::Node& root, const char* key, bool fixed_size) {
  std::vector<Model> models;
  ForEach(root, key, [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"name", "size", "available", "vector_size"});
    Model m;
    m.name = Require<std::string>(n, "name", where);
    m.size = Get<std::string>(n, "size", where, "");
    m.available = Get(n, "available", where, true);
    m.vector_size = Get<int64_t>(n, "vector_size", where, 512);
    if (fixed_size && m.vector_size != 512) Fail(where + ".vector_size", "face vectors have 512 values");
    if (m.vector_size <= 0 || m.vector_size % 16 != 0 || m.vector_size > 4096) {
      Fail(where + ".vector_size", "must be a positive multiple of 16, at most 4096");
    }
    models.push_back(std::move(m));
  });
  return models;
}

Config Parse(const YAML::Node& root) {
  Config c;
  if (root.IsNull()) return c;
  CheckKeys(root, "config",
            {"socket", "salt", "api_key", "reject_bad_sign", "gpus", "requirement", "face_models", "img_txt_models",
             "face_marker", "collage_divider", "tolerance", "data_vol", "gpu_id", "installed_face",
             "installed_img_txt", "faults"});
  c.socket = Get(root, "socket", "config", c.socket);
  if (c.socket.empty() || c.socket[0] != '/') Fail("socket", "must be an absolute path");
  c.salt = Get(root, "salt", "config", c.salt);
  c.api_key = Get(root, "api_key", "config", c.api_key);
  c.reject_bad_sign = Get(root, "reject_bad_sign", "config", c.reject_bad_sign);
  c.face_marker = ParseColour(root, "face_marker", c.face_marker);
  c.collage_divider = ParseColour(root, "collage_divider", c.collage_divider);
  c.tolerance = Get(root, "tolerance", "config", c.tolerance);
  if (c.tolerance < 0 || c.tolerance > 255) Fail("tolerance", "must be 0 to 255");
  if (YAML::Node d = root["data_vol"]; d && !d.IsNull()) c.data_vol = Get<int64_t>(root, "data_vol", "config", 0);
  c.gpu_id = Get(root, "gpu_id", "config", c.gpu_id);

  ForEach(root, "gpus", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"id", "name"});
    c.gpus.push_back({Require<std::string>(n, "id", where), Get<std::string>(n, "name", where, "")});
  });
  if (YAML::Node r = root["requirement"]; r && !r.IsNull()) {
    const std::string where = "requirement";
    CheckKeys(r, where,
              {"cpu", "cpuRequirement", "cpuPassed", "memory", "memoryRequirement", "memoryPassed", "passed"});
    Requirement& q = c.requirement;
    q.cpu = Get(r, "cpu", where, q.cpu);
    q.cpu_requirement = Get(r, "cpuRequirement", where, q.cpu_requirement);
    q.cpu_passed = Get(r, "cpuPassed", where, q.cpu_passed);
    q.memory = Get(r, "memory", where, q.memory);
    q.memory_requirement = Get(r, "memoryRequirement", where, q.memory_requirement);
    q.memory_passed = Get(r, "memoryPassed", where, q.memory_passed);
    q.passed = Get(r, "passed", where, q.passed);
  }
  c.face_models = ParseModels(root, "face_models", true);
  c.img_txt_models = ParseModels(root, "img_txt_models", false);
  c.installed_face = Get(root, "installed_face", "config", c.installed_face);
  c.installed_img_txt = Get(root, "installed_img_txt", "config", c.installed_img_txt);
  if (!c.installed_face.empty() && !c.FindFaceModel(c.installed_face)) Fail("installed_face", "not in face_models");
  if (!c.installed_img_txt.empty() && !c.FindImgTxtModel(c.installed_img_txt)) {
    Fail("installed_img_txt", "not in img_txt_models");
  }

  ForEach(root, "faults", [&](const YAML::Node& n, const std::string& where) {
    CheckKeys(n, where, {"path", "srvName", "method", "action", "status", "body", "code", "msg", "delay_ms", "times"});
    Fault f;
    f.path = Get<std::string>(n, "path", where, "");
    f.srv_name = Get<std::string>(n, "srvName", where, "");
    f.method = Get<std::string>(n, "method", where, "");
    f.action = ParseAction(Require<std::string>(n, "action", where), where + ".action");
    f.status = Get<int>(n, "status", where, 500);
    f.body = Get<std::string>(n, "body", where, "");
    f.code = Get<int64_t>(n, "code", where, 0);
    f.msg = Get<std::string>(n, "msg", where, "");
    f.delay_ms = Get<int64_t>(n, "delay_ms", where, 0);
    f.times = Get<int64_t>(n, "times", where, 0);
    if (f.path.empty() == f.srv_name.empty()) Fail(where, "give either \"path\" or \"srvName\"");
    if (!f.method.empty() && f.srv_name.empty()) Fail(where, "\"method\" needs \"srvName\"");
    if (f.status < 100 || f.status > 999) Fail(where + ".status", "must be 100 to 999");
    if (f.action == FaultAction::kBizError && f.code == 0) Fail(where, "biz_error needs a non-zero code");
    if (f.action == FaultAction::kDelay && f.delay_ms <= 0) Fail(where, "delay needs a positive delay_ms");
    if (f.times < 0) Fail(where + ".times", "must not be negative");
    c.faults.push_back(std::move(f));
  });
  return c;
}

const Model* FindModel(const std::vector<Model>& models, const std::string& name) {
  for (const Model& m : models) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

const Model* Config::FindFaceModel(const std::string& name) const { return FindModel(face_models, name); }

const Model* Config::FindImgTxtModel(const std::string& name) const { return FindModel(img_txt_models, name); }

const Fault* Config::TakeFault(const std::string& path, const std::string& srv_name, const std::string& method) const {
  for (const Fault& f : faults) {
    bool match = f.path.empty() ? (!srv_name.empty() && f.srv_name == srv_name && (f.method.empty() || f.method == method))
                                : f.path == path;
    if (!match) continue;
    if (f.times == 0) return &f;
    // Counting first keeps concurrent callers from overshooting `times`.
    if (f.used->fetch_add(1) < f.times) return &f;
  }
  return nullptr;
}

std::expected<Config, std::string> LoadConfig(const std::string& path) { return yaml::LoadFile(path, Parse); }

}  // namespace sim::ai

/*
 * Turns the simulator's YAML into a checked Config. LoadConfig hands Parse to yaml::LoadFile;
 * Parse starts from a default Config, overwrites the fields that the file sets and checks them as
 * it goes. The model lists are read before the installed names, because those names are looked up
 * in them. The two Find methods share one lookup, which Parse already uses on the half-built
 * Config.
 */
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

Rgb ParseColour(const YAML::Node& node, const char* key, Rgb fallback) {
  std::vector<int> v = GetList<int>(node, key, "config", {fallback.begin(), fallback.end()});
  // The indexing below relies on Fail not returning: a list of two values, or one that holds 256,
  // must not get past this check.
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
    // A face model has to say 512 or leave the size out. For an image-text model 768 passes (48 *
    // 16), 520 does not (remainder 8), and 4096 is the largest accepted.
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
  // An empty file gives the defaults, with no GPUs and no models.
  if (root.IsNull()) return c;
  CheckKeys(root, "config",
            {"socket", "salt", "api_key", "reject_bad_sign", "gpus", "requirement", "face_models", "img_txt_models",
             "face_marker", "collage_divider", "tolerance", "data_vol", "gpu_id", "installed_face",
             "installed_img_txt", "faults"});
  // The field's own value is passed as the fallback, so an absent key keeps the default set in the
  // struct.
  c.socket = Get(root, "socket", "config", c.socket);
  if (c.socket.empty() || c.socket[0] != '/') Fail("socket", "must be an absolute path");
  c.salt = Get(root, "salt", "config", c.salt);
  c.api_key = Get(root, "api_key", "config", c.api_key);
  c.reject_bad_sign = Get(root, "reject_bad_sign", "config", c.reject_bad_sign);
  c.face_marker = ParseColour(root, "face_marker", c.face_marker);
  c.collage_divider = ParseColour(root, "collage_divider", c.collage_divider);
  c.tolerance = Get(root, "tolerance", "config", c.tolerance);
  if (c.tolerance < 0 || c.tolerance > 255) Fail("tolerance", "must be 0 to 255");
  // Presence is tested first, so an absent or null key leaves data_vol unset; the fallback 0 never
  // stands in for "no volume".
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
  // An empty name means that nothing is installed at the start. Any other name must be in the list
  // just parsed, so these checks have to stay after ParseModels.
  if (!c.installed_face.empty() && !c.FindFaceModel(c.installed_face)) Fail("installed_face", "not in face_models");
  if (!c.installed_img_txt.empty() && !c.FindImgTxtModel(c.installed_img_txt)) {
    Fail("installed_img_txt", "not in img_txt_models");
  }

  c.faults = ParseFaults(root, true);
  return c;
}

// Takes the first match, so of two models with the same name the later one is never found. The
// pointer leads into the vector and is good only as long as the Config that holds it.
const Model* FindModel(const std::vector<Model>& models, const std::string& name) {
  for (const Model& m : models) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace

const Model* Config::FindFaceModel(const std::string& name) const { return FindModel(face_models, name); }

const Model* Config::FindImgTxtModel(const std::string& name) const { return FindModel(img_txt_models, name); }

std::expected<Config, std::string> LoadConfig(const std::string& path) { return yaml::LoadFile(path, Parse); }

}  // namespace sim::ai

// The AI-manager simulator's model packages and model services: installs
// step by step, faces found in drawn pictures, vectors, clustering.
#include <cmath>
#include <fstream>
#include <set>

#include "aimanager/dbscan.h"
#include "sim/ai_sim_fixture.h"
#include "support/child_process.h"

namespace simtest {
namespace {

using nlohmann::json;

constexpr std::array<uint8_t, 3> kMagenta = {255, 0, 255};
constexpr std::array<uint8_t, 3> kGrey = {90, 90, 90};

double Norm(const json& v) {
  double s = 0;
  for (const json& x : v) s += x.get<double>() * x.get<double>();
  return std::sqrt(s);
}

// Equals the cosine similarity when both vectors have length 1, as the services' vectors do. The
// loop runs over a's size, so b must be at least as long.
double Dot(const json& a, const json& b) {
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += a[i].get<double>() * b[i].get<double>();
  return s;
}

// Polls the progress endpoint until it says completed, collecting each
// step named on the way; stops after 2000 polls.
std::vector<std::string> Steps(AiSimTest* t, json (AiSimTest::*get)(const std::string&), const std::string& path) {
  std::vector<std::string> steps;
  for (int i = 0; i < 2000; ++i) {
    json p = (t->*get)(path)["data"];
    std::string step = p["processing"];
    // Repeated polls of one step collapse into a single entry. The push comes before the completed
    // check, so the final step is in the list too; if the polls run out, the list just ends with
    // the last step seen and the caller's comparison has to catch it.
    if (steps.empty() || steps.back() != step) steps.push_back(step);
    if (p["completed"] == true) break;
  }
  return steps;
}

class AiSimModelsTest : public AiSimTest {
 protected:
  // The default resolution is larger than either side of the 400 by 300 picture used below; the
  // call passing 200 is the one that goes under it.
  json FaceDet(const std::string& image, double confidence = 0.5, int resolution = 2500) {
    return Call("com.vesk.face_det", "inferFaceDetection",
                {{"image", image}, {"confidence", confidence}, {"resolution", resolution}});
  }
  // Get is protected in AiSimTest, so the free function Steps cannot name it and receives a member
  // pointer instead. The pointer must be formed through AiSimModelsTest, because C++ does not let
  // a derived class take the address of a protected member through the base's name.
  std::vector<std::string> InstallSteps(const std::string& path) { return Steps(this, &AiSimModelsTest::Get, path); }
};

TEST_F(AiSimModelsTest, InstallsStepThroughDownloadingAndInstallingToCompleted) {
  StartSim();
  EXPECT_EQ("", Get("/v1/install/installed-face-model")["data"]);
  // An unknown name and a listed but unavailable model have different codes, and neither refusal
  // starts an installation: the face-s request below is still accepted.
  EXPECT_EQ(20201, Post("/v1/install/face", {{"modelName", "face-zz"}})["code"]);
  EXPECT_EQ(20202, Post("/v1/install/face", {{"modelName", "face-xl"}})["code"]) << "listed as not available";

  ASSERT_EQ(0, Post("/v1/install/face", {{"modelName", "face-s"}})["code"]);
  // This and the next check rely on the first installation being unfinished, so they have to stay
  // ahead of InstallSteps, which polls it to the end.
  EXPECT_EQ(20203, Post("/v1/install/face", {{"modelName", "face-s"}})["code"]) << "one installation at a time";
  EXPECT_EQ("", Get("/v1/install/installed-face-model")["data"]) << "not installed before it completes";
  // Each step is reported at least once, however slowly the caller polls.
  EXPECT_EQ((std::vector<std::string>{"downloading", "installing", "completed"}),
            InstallSteps("/v1/install/face-process"));
  // The progress answer goes on naming the model after completion.
  EXPECT_EQ("face-s", Get("/v1/install/face-process")["data"]["modelName"]);
  EXPECT_EQ("face-s", Get("/v1/install/installed-face-model")["data"]);
  EXPECT_EQ("", Get("/v1/install/installed-img-txt-rec-model")["data"]) << "the other package is untouched";

  EXPECT_EQ(0, Post("/v1/uninstall/face", nullptr)["code"]);
  EXPECT_EQ("", Get("/v1/install/installed-face-model")["data"]);
  // The path does not exist either, yet the code is 20601 and not the 20301 of an unreadable
  // picture, so the missing model is what decides the answer.
  EXPECT_EQ(20601, FaceDet("/nowhere.ppm")["code"]) << "no face model after the uninstall";

  // A cancelled installation leaves nothing installed and no progress.
  ASSERT_EQ(0, Post("/v1/install/img-txt-rec", {{"modelName", "clip-768"}})["code"]);
  EXPECT_EQ("downloading", Get("/v1/install/img-txt-rec-process")["data"]["processing"]);
  EXPECT_EQ(0, Post("/v1/install/cancel-img-txt-rec-install", nullptr)["code"]);
  json after = Get("/v1/install/img-txt-rec-process")["data"];
  // An empty step with completed false tells a cancelled installation from a finished one, which
  // would report "completed".
  EXPECT_EQ("", after["processing"]);
  EXPECT_EQ(false, after["completed"]);
  EXPECT_EQ("", Get("/v1/install/installed-img-txt-rec-model")["data"]);
}

TEST_F(AiSimModelsTest, FacesAreTheMarkerRectanglesWithVectorsFromTheirPixels) {
  // The configuration declares the model as installed, so detection works without going through an
  // installation first.
  StartSim(AiSim::Config("installed_face: face-s\n"));
  Canvas c(400, 300, kGrey);
  // The expected box is the outline's outer edge with right and bottom exclusive, the same
  // convention as Fill, so these arguments reappear unchanged as {40, 30, 140, 150}.
  c.Frame(40, 30, 140, 150, 4, kMagenta);  // an empty outline
  c.Frame(220, 100, 300, 200, 3, kMagenta);
  c.Fill(240, 120, 260, 180, {250, 250, 250});  // something inside it
  c.Fill(330, 20, 340, 30, kMagenta);           // a filled square: a face too
  // At 2 by 10 pixels this is dropped, while the 10 by 10 square above is reported, so size and
  // not colour makes the difference.
  c.Fill(10, 280, 12, 290, kMagenta);           // a speck: no face
  c.Save(dir_ / "faces.ppm");

  json first = FaceDet(dir_ / "faces.ppm");
  ASSERT_EQ(0, first["code"]) << first;
  const json& list = first["data"]["embeddingList"];
  ASSERT_EQ(3u, list.size()) << list;
  // A set makes the comparison independent of the order in which faces are reported. The
  // coordinates are small whole numbers, which float holds exactly, so comparing for equality is
  // sound here.
  std::set<std::vector<float>> boxes;
  for (const json& f : list) {
    EXPECT_EQ(512u, f["embedding"].size());
    EXPECT_NEAR(1.0, Norm(f["embedding"]), 1e-4);
    EXPECT_TRUE(f["gender"].is_number_integer() && f["age"].is_number_integer()) << f;
    boxes.insert(f["bbox"].get<std::vector<float>>());
  }
  EXPECT_EQ((std::set<std::vector<float>>{{40, 30, 140, 150}, {220, 100, 300, 200}, {330, 20, 340, 30}}), boxes);
  EXPECT_LT(Dot(list[0]["embedding"], list[1]["embedding"]), 0.9) << "different pixels, different vectors";
  // Compares the whole answer, including face order, gender, age and every vector component.
  EXPECT_EQ(first, FaceDet(dir_ / "faces.ppm")) << "the same picture gives the same answer";

  // Detected on a smaller copy, the boxes are still in the picture's pixels.
  json small = FaceDet(dir_ / "faces.ppm", 0.5, 200);
  ASSERT_EQ(0, small["code"]);
  ASSERT_FALSE(small["data"]["embeddingList"].empty());
  // Scaling blurs the edges, so a box passes when all four coordinates are within 4 pixels of the
  // same full-size box. A marker that vanished in the small copy would not fail this loop; the
  // check above only asks that at least one remains.
  for (const json& f : small["data"]["embeddingList"]) {
    bool near_one = false;
    for (const auto& b : boxes) {
      bool near = true;
      for (int i = 0; i < 4; ++i) near = near && std::abs(f["bbox"][i].get<float>() - b[i]) <= 4;
      near_one = near_one || near;
    }
    EXPECT_TRUE(near_one) << f["bbox"];
  }
  // Confidence above any score leaves every face out.
  EXPECT_TRUE(FaceDet(dir_ / "faces.ppm", 1.01)["data"]["embeddingList"].empty());
  EXPECT_EQ(20301, FaceDet(dir_ / "missing.ppm")["code"]);
  // Confidence and resolution are left out, which gives the bad-argument code 20000 instead of the
  // missing-picture code 20301.
  EXPECT_EQ(20000, Call("com.vesk.face_det", "inferFaceDetection", {{"image", "x"}})["code"]);
}

TEST_F(AiSimModelsTest, ImageAndTextVectorsNeedTheImageTextModel) {
  StartSim();
  Canvas flat(64, 48, kGrey);
  flat.Save(dir_ / "flat.ppm");
  Canvas half(64, 48, kGrey);
  half.Fill(0, 0, 32, 48, {250, 250, 250});
  half.Save(dir_ / "half.ppm");

  json none = Call("com.vesk.txt2vec", "inferTxt2Vec", {{"txt", "a dog"}});
  EXPECT_EQ(20701, none["code"]);
  EXPECT_EQ(20701, Call("com.vesk.img2vec", "inferImg2Vec", {{"image", dir_ / "flat.ppm"}})["code"]);

  // Reloading must not install anything by itself; the installation that follows is what makes the
  // vector services answer.
  sim_->Reload(AiSim::Config());  // the state stays: still nothing installed
  ASSERT_EQ(0, Post("/v1/install/img-txt-rec", {{"modelName", "clip-768"}})["code"]);
  // Steps appends "completed" last, so checking the final entry is enough to know that the model
  // is ready for the calls below.
  ASSERT_EQ("completed", InstallSteps("/v1/install/img-txt-rec-process").back());

  json dog = Call("com.vesk.txt2vec", "inferTxt2Vec", {{"txt", "a dog"}})["data"]["embedding"];
  ASSERT_EQ(768u, dog.size()) << "the installed model's size";
  EXPECT_NEAR(1.0, Norm(dog), 1e-4);
  EXPECT_EQ(dog, Call("com.vesk.txt2vec", "inferTxt2Vec", {{"txt", "a dog"}})["data"]["embedding"]);
  json cat = Call("com.vesk.txt2vec", "inferTxt2Vec", {{"txt", "a cat"}})["data"]["embedding"];
  EXPECT_LT(Dot(dog, cat), 0.5);

  json flat_v = Call("com.vesk.img2vec", "inferImg2Vec", {{"image", dir_ / "flat.ppm"}})["data"]["embedding"];
  ASSERT_EQ(768u, flat_v.size());
  // A vector of length 1 with 768 equal components has 1 / sqrt(768), about 0.0361, in each of
  // them.
  for (const json& x : flat_v) ASSERT_NEAR(1 / std::sqrt(768.0), x.get<double>(), 1e-5) << "a flat picture";
  json half_v = Call("com.vesk.img2vec", "inferImg2Vec", {{"image", dir_ / "half.ppm"}})["data"]["embedding"];
  EXPECT_GT(half_v[0].get<double>(), 0) << "the bright left half";
  // The same grey gives positive components in the flat picture and a negative one here, so a
  // component depends on the rest of the picture and not on its own brightness alone.
  EXPECT_LT(half_v[47].get<double>(), 0) << "the dark right half";
}

TEST_F(AiSimModelsTest, ReleaseAndCompositionDetection) {
  StartSim();
  Canvas plain(90, 60, kGrey);
  plain.Save(dir_ / "plain.ppm");
  Canvas collage = plain;
  // A white strip two pixels wide, columns 45 and 46, runs the full height through the middle and
  // splits the picture in two. Canvas copies its pixels, so plain stays as it was.
  collage.Fill(45, 0, 47, 60, {255, 255, 255});
  collage.Save(dir_ / "collage.ppm");
  Canvas edge = plain;  // a white border is a frame, not a collage
  edge.Fill(0, 0, 90, 1, {255, 255, 255});
  edge.Save(dir_ / "edge.ppm");
  // Only the first element spells out std::pair; the braced ones after it take its type.
  for (auto [file, expected] : {std::pair{"plain.ppm", false}, {"collage.ppm", true}, {"edge.ppm", false}}) {
    json r = Call("com.vesk.cluster", "imageCompositionDetection", {{"inputFile", dir_ / file}});
    EXPECT_EQ(expected, r["data"]["composition"]) << file << " " << r;
  }
  EXPECT_EQ(0, Post("/v1/srv/release", {{"srvName", "com.vesk.cluster"}})["code"]);
  // The composition calls above used this service, so it is loaded and logs a plain release.
  // Nothing in this test called face_det, hence "(not loaded)" below, although the reply code is 0
  // in both cases.
  EXPECT_TRUE(sim_->WaitForLog("release com.vesk.cluster\n"));
  EXPECT_EQ(0, Post("/v1/srv/release", {{"srvName", "com.vesk.face_det"}})["code"]);
  EXPECT_TRUE(sim_->WaitForLog("release com.vesk.face_det (not loaded)\n"));
  EXPECT_EQ(20001, Post("/v1/srv/release", {{"srvName", "com.vesk.nothing"}})["code"]);
  // An unknown method of a known service gets the same code as an unknown service.
  EXPECT_EQ(20001, Call("com.vesk.cluster", "explode", json::object())["code"]);
}

// Lines of a request file: `count` vectors near `axis`.
void AppendGroup(std::ofstream& out, int& id, size_t axis, int count) {
  for (int i = 0; i < count; ++i) {
    std::vector<float> v(512, 0.0f);
    v[axis] = 1;
    // The small second component differs for each i, so the vectors of a group are distinct but
    // close: the cosine distance between two of them is 1 - 1/1.0025, about 0.0025. Groups at axes
    // 0, 100 and 200 share no component and are at distance 1, far beyond the eps of 0.36 used
    // below.
    v[(axis + 1 + i) % 512] = 0.05f;
    out << json{{"id", id++}, {"embedding", v}}.dump() << "\n";
  }
}

TEST_F(AiSimModelsTest, ClusteringWritesItsResultLaterAndReportsRunningUntilThen) {
  StartSim();
  const std::string req = dir_ / "1scanReq.json", out = dir_ / "1scanOut.json";
  {
    // The enclosing block closes the stream, which flushes the file before the simulator is told
    // to read it.
    std::ofstream f(req);
    int id = 1;
    AppendGroup(f, id, 0, 4);
    AppendGroup(f, id, 100, 3);
    AppendGroup(f, id, 200, 1);
  }
  json start = Call("com.vesk.cluster", "clusterEmbedding",
                    {{"eps", 0.36}, {"minSamples", 3}, {"embeddingsFile", req}, {"outFile", out}});
  ASSERT_EQ(0, start["code"]) << start;
  const std::string id = start["data"]["requestId"];
  json state = Call("com.vesk.cluster", "get_request_state", {{"requestId", id}});
  EXPECT_EQ(true, state["data"]["running"]) << "a request is never done at its first query";
  int polls = 0;
  // The cap turns a request that never finishes into a failure instead of an endless loop.
  while (Call("com.vesk.cluster", "get_request_state", {{"requestId", id}})["data"]["running"] == true) {
    ASSERT_LT(++polls, 5000) << "never finished";
  }
  // The result file is read only once running is no longer true. Labels follow the order of the
  // request lines: four of the first group, three of the second, and -1 for the lone vector, which
  // falls short of minSamples 3.
  json result = json::parse(testproc::ReadFile(out));
  EXPECT_EQ(json::parse(R"({"result":"succ","data":{"clusters":[0,0,0,0,1,1,1,-1]}})"), result);

  // A request file that is not one gives a result other than "succ".
  testproc::WriteFile(req, "{\"id\": 1, \"embedding\": [1, 0]}\nnot json\n");
  json bad = Call("com.vesk.cluster", "multipleChildren",
                  {{"eps", 0.2}, {"minSamples", 1}, {"embeddingsFile", req}, {"outFile", out}});
  // The call itself is accepted; the fault in the file shows up only in the result. The earlier
  // "succ" result is still in the same output file, so reading it before the wait below could pick
  // up the old answer.
  ASSERT_EQ(0, bad["code"]);
  while (Call("com.vesk.cluster", "get_request_state", {{"requestId", bad["data"]["requestId"]}})["data"]["running"] ==
         true) {
  }
  EXPECT_EQ("fail: line 2 is not {\"id\", \"embedding\"}", json::parse(testproc::ReadFile(out))["result"]);
  EXPECT_EQ(20801, Call("com.vesk.cluster", "get_request_state", {{"requestId", "cluster-999"}})["code"]);
  // An eps of 0 is refused in the reply itself, unlike a bad request file.
  EXPECT_EQ(20000, Call("com.vesk.cluster", "clusterEmbedding",
                        {{"eps", 0}, {"minSamples", 3}, {"embeddingsFile", req}, {"outFile", out}})["code"]);
}

TEST(AiSimDbscan, CorePointsBorderPointsAndNoise) {
  // Points on the unit circle, so the distance between two of them depends only on the difference
  // of their angles.
  auto unit = [](double angle) { return std::vector<float>{float(std::cos(angle)), float(std::sin(angle))}; };
  // Cosine distance 1 - cos(angle): 0.1 rad ~ 0.005, 0.5 rad ~ 0.122.
  struct Case {
    std::vector<std::vector<float>> points;
    // In the chain, eps 0.006 joins points 0.1 rad apart (0.005) but not 0.2 rad apart (0.020).
    // The two middle points thus have three neighbours counting themselves and are core points;
    // each end has two and belongs to the cluster only through its core neighbour.
    double eps;
    int64_t min_samples;
    // One label per point in input order, -1 meaning noise. In the last case min_samples 1 lets
    // each zero vector form a cluster alone, and the labels 0 and 1 show that even two equal zero
    // vectors are not neighbours.
    std::vector<int64_t> labels;
  } cases[] = {
      // A chain: each point near the next; the end points are border points.
      {{unit(0), unit(0.1), unit(0.2), unit(0.3)}, 0.006, 3, {0, 0, 0, 0}},
      // min_samples counts the point itself.
      {{unit(0), unit(0.1)}, 0.006, 2, {0, 0}},
      {{unit(0), unit(0.1)}, 0.006, 3, {-1, -1}},
      // Two groups numbered in order of their first point, an outlier.
      {{unit(2), unit(0), unit(2.05), unit(0.05), unit(1)}, 0.01, 2, {0, 1, 0, 1, -1}},
      // A zero vector is far from everything.
      {{{0, 0}, {0, 0}}, 0.5, 1, {0, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.labels, sim::ai::Dbscan(c.points, c.eps, c.min_samples));
}

}  // namespace
}  // namespace simtest

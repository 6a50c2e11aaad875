/*
 * Starts the simulator for a test, sends it signed HTTP requests over its socket, and stops it
 * while checking that it exits properly. Get, Post and Call go through Send and then Envelope,
 * which records a test failure and returns null when the answer is not a complete envelope.
 * StartSim has to come before the first request; it fills sim_, which TearDown reads to see
 * whether there is a process to stop. Canvas stands apart, drawing RGB bytes in memory for Save to
 * write out.
 */
#include "sim/ai_sim_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include "support/request_signer.h"

namespace simtest {

void AiSimTest::StartSim(const std::string& yaml, const std::string& periods) {
  sim_ = std::make_unique<AiSim>(yaml, testproc::ChildProcess::Env{{"VESK_PHOTOS_PERIODS", periods}});
  // A failed ASSERT leaves only StartSim; the calling test body runs on, with sim_ already set.
  ASSERT_NO_THROW(sim_->Start());
}

void AiSimTest::TearDown() {
  if (!sim_) return;
  testproc::ChildProcess& process = sim_->Process();
  if (!process.Running()) {
    ADD_FAILURE() << "simulator died during the test:\n" << process.Stderr();
    return;
  }
  process.Signal(SIGTERM);
  std::optional<testproc::ExitStatus> status = process.WaitExit();
  ASSERT_TRUE(status.has_value()) << "simulator ignored SIGTERM";
  EXPECT_TRUE(status->exited && status->code == 0) << process.Stderr();
  struct stat st;
  EXPECT_NE(0, lstat(AiSim::kSocket, &st)) << "socket left behind";
}

std::optional<testproc::HttpResponse> AiSimTest::Send(const std::string& method, const std::string& target,
                                                      const std::string& body, std::optional<std::string> authx) {
  // The signature covers exactly the method, target and body handed to Request below, so none may
  // change in between.
  if (!authx) authx = testproc::RequestSigner{AiSim::kSalt, AiSim::kApiKey}.Authx(method, target, body);
  testproc::HttpHeaders headers = {{"Content-Type", "application/json"}, {"app-name", "vesk-photos"}};
  if (!authx->empty()) headers.emplace_back("authx", *authx);
  testproc::HttpConn conn(AiSim::kSocket);
  return conn.Request(method, target, headers, body);
}

namespace {

nlohmann::json Envelope(const std::optional<testproc::HttpResponse>& resp) {
  EXPECT_TRUE(resp.has_value());
  if (!resp) return nullptr;
  EXPECT_EQ(200, resp->status) << resp->body;
  // With exceptions off, unparsable text becomes a discarded value that is not an object, so it
  // ends as null just like an envelope lacking a key.
  nlohmann::json env = nlohmann::json::parse(resp->body, nullptr, false);
  bool whole = env.is_object() && env.contains("code") && env.contains("msg") && env.contains("data");
  EXPECT_TRUE(whole) << resp->body;
  return whole ? env : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json AiSimTest::Get(const std::string& path) { return Envelope(Send("GET", path)); }

nlohmann::json AiSimTest::Post(const std::string& path, const nlohmann::json& body) {
  return Envelope(Send("POST", path, body.dump()));
}

nlohmann::json AiSimTest::Call(const std::string& srv, const std::string& method, const nlohmann::json& body) {
  return Post("/v1/srv/call", {{"srvName", srv}, {"method", method}, {"body", body}});
}

Canvas::Canvas(int w, int h, std::array<uint8_t, 3> rgb) : width(w), height(h) {
  pixels.resize(static_cast<size_t>(w) * h * 3);
  Fill(0, 0, w, h, rgb);
}

void Canvas::Fill(int left, int top, int right, int bottom, std::array<uint8_t, 3> rgb) {
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      // Nothing is clipped, so the box must lie within the canvas. At width 400, pixel (2, 1)
      // starts at byte (400 + 2) * 3 = 1206.
      for (int c = 0; c < 3; ++c) pixels[(static_cast<size_t>(y) * width + x) * 3 + c] = static_cast<char>(rgb[c]);
    }
  }
}

void Canvas::Frame(int left, int top, int right, int bottom, int line, std::array<uint8_t, 3> rgb) {
  Fill(left, top, right, top + line, rgb);
  Fill(left, bottom - line, right, bottom, rgb);
  Fill(left, top, left + line, bottom, rgb);
  Fill(right - line, top, right, bottom, rgb);
}

void Canvas::Save(const std::string& path) const {
  testproc::WriteFile(path, "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n" + pixels);
}

}  // namespace simtest

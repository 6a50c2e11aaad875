// File-monitor events through the client against a bare ZeroMQ subscriber,
// on the same messages in the same run.
//
// A publisher binds the event endpoint (ipc, under a temporary directory)
// and both subscribers connect to it:
//   client  a MonitorClient with --keys watched keys (no commands sent):
//           its loop thread runs handleEvent (verifier, texts, the watched-
//           map filter) and the callback counts the records;
//   bare    a SUB socket of its own thread reading every record and its
//           texts with the generated accessors (no verifier, no filter).
// Each round publishes one gate event, which holds both readers, then
// --events events of --records records each (every record under a watched
// key), then releases them: each drains the same queued messages at its own
// pace. Events per second of each are printed, the medians of --rounds
// rounds and the ratio client/bare (aim: at least 0.8).
//
// Run:
//   ninja -C build fmonitor_bench
//   build/bench/fmonitor_bench [--events=100000] [--records=10] [--keys=200] [--rounds=1]

#include <flatbuffers/flatbuffers.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench_kit.h"
#include "fswatch-client/message/fmonitor_generated.h"
#include "fswatch-client/monitor/monitor_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace msg = fswatch::message;

constexpr uint32_t kKeyMask = 0x400007c8;
constexpr const char* kGateFolder = "/vol1/gate";

// `n` in at least `width` digits.
std::string Padded(long n, size_t width) {
  std::string digits = std::to_string(n);
  return std::string(digits.size() < width ? width - digits.size() : 0, '0') + digits;
}

std::string Key(long i) { return "/vol1/library/folder" + Padded(i, 3); }

std::string Event(const std::string& folder, long records, long serial) {
  flatbuffers::FlatBufferBuilder b;
  std::vector<flatbuffers::Offset<flatbuffers::String>> files;
  std::vector<msg::MaskRecord> recs;
  const uint32_t masks[] = {0x8, 0x100, 0x200, 0x40000100};
  for (long r = 0; r < records; ++r) {
    files.push_back(b.CreateString("IMG_" + Padded(serial, 6) + "_" + Padded(r, 2) + ".jpg"));
    recs.emplace_back(0, static_cast<uint16_t>(r), masks[r % 4], 4242);
  }
  auto folders = b.CreateVectorOfStrings(std::vector<std::string>{folder});
  b.Finish(msg::CreateEvent(b, folders, b.CreateVector(files), b.CreateVectorOfStructs(recs)));
  return {reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()};
}

// Holds a reader at the gate event until the round's events are queued.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    opened_ = Clock::now();
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  Clock::time_point Opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  Clock::time_point opened_;
};

// Counts up to a target and notes when it got there. Counting is one atomic
// add, so the client's per-record callback costs what the bare reader's
// per-event count does; only the last add takes the lock.
class Finish {
 public:
  void Reset(long target) {
    std::lock_guard lock(mu_);
    target_ = target;
    reached_ = false;
    count_.store(0);
  }
  void Add(long n) {
    if (count_.fetch_add(n) + n != target_) return;
    std::lock_guard lock(mu_);
    at_ = Clock::now();
    reached_ = true;
    cv_.notify_all();
  }
  Clock::time_point Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return reached_; });
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<long> count_{0};
  long target_ = 0;  // set by Reset before the readers are released
  bool reached_ = false;
  Clock::time_point at_;
};

}  // namespace

int main(int argc, char** argv) {
  const long events = benchkit::IntFlag(argc, argv, "events", 100000);
  const long records = benchkit::IntFlag(argc, argv, "records", 10);
  const long keys = benchkit::IntFlag(argc, argv, "keys", 200);
  const long rounds = benchkit::IntFlag(argc, argv, "rounds", 1);
  if (events < 1 || records < 1 || records > 1000 || keys < 1 || rounds < 1) {
    std::fprintf(stderr, "--events, --keys and --rounds want at least 1, --records 1 to 1000\n");
    return 2;
  }

  char dirTemplate[] = "/tmp/fmonitor-bench.XXXXXX";
  if (!mkdtemp(dirTemplate)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  const std::string prefix = "ipc://" + dir + "/";

  std::vector<std::string> messages;
  messages.reserve(size_t(events));
  for (long i = 0; i < events; ++i) messages.push_back(Event(Key(i % keys), records, i));
  const std::string gateEvent = Event(kGateFolder, 1, 0);

  // One I/O thread per subscriber connection, so neither waits on the other's.
  zmq::context_t pubContext(2);
  zmq::socket_t pub(pubContext, zmq::socket_type::xpub);
  pub.set(zmq::sockopt::xpub_verbose, 1);
  pub.set(zmq::sockopt::sndhwm, 0);  // a round is queued whole before it is read
  pub.bind(prefix + "vesk.service.file.monitor.msg");

  Gate clientGate, bareGate;
  Finish clientDone, bareDone;
  auto client = std::make_unique<fswatch::MonitorClient>(
      [&](const std::string& path, const std::string&, uint32_t, int32_t) {
        if (path.starts_with(kGateFolder)) {
          clientGate.Wait();
        } else {
          clientDone.Add(1);
        }
      },
      prefix);
  client->AddToWatchedMap(kGateFolder, kKeyMask);
  for (long i = 0; i < keys; ++i) client->AddToWatchedMap(Key(i), kKeyMask);

  zmq::context_t subContext(1);
  zmq::socket_t sub(subContext, zmq::socket_type::sub);
  sub.set(zmq::sockopt::subscribe, "");
  sub.connect(prefix + "vesk.service.file.monitor.msg");
  std::atomic<bool> quit{false};
  std::atomic<size_t> checksum{0};
  std::thread bare([&] {
    sub.set(zmq::sockopt::rcvtimeo, 200);
    while (!quit) {
      zmq::message_t m;
      if (!sub.recv(m)) continue;
      // In place, aligned or not: the least any reader can do (x86 loads).
      const msg::Event* e = flatbuffers::GetRoot<msg::Event>(m.data());
      size_t sum = 0;
      for (const msg::MaskRecord* r : *e->Records()) {
        sum += e->Folders()->Get(r->FolderIdx())->size() + e->Files()->Get(r->FileIdx())->size() + r->Mask() +
               uint32_t(r->Pid());
      }
      checksum += sum;
      if (e->Folders()->Get(0)->string_view() == kGateFolder) {
        bareGate.Wait();
      } else {
        bareDone.Add(1);
      }
    }
  });

  // Both subscriptions have reached the publisher before anything is sent.
  for (int seen = 0; seen < 2;) {
    zmq::message_t m;
    if (pub.recv(m) && m.size() > 0 && static_cast<const char*>(m.data())[0] == 1) ++seen;
  }

  std::vector<double> clientRates, bareRates;
  for (long round = 0; round < rounds; ++round) {
    clientGate.Close();
    bareGate.Close();
    clientDone.Reset(events * records);
    bareDone.Reset(events);
    pub.send(zmq::buffer(gateEvent), zmq::send_flags::none);
    for (const std::string& m : messages) pub.send(zmq::buffer(m), zmq::send_flags::none);
    clientGate.Open();
    bareGate.Open();
    const double clientSeconds = std::chrono::duration<double>(clientDone.Wait() - clientGate.Opened()).count();
    const double bareSeconds = std::chrono::duration<double>(bareDone.Wait() - bareGate.Opened()).count();
    clientRates.push_back(double(events) / clientSeconds);
    bareRates.push_back(double(events) / bareSeconds);
    std::printf("round %ld: client %.0f events/s, bare %.0f events/s\n", round + 1, clientRates.back(),
                bareRates.back());
  }
  quit = true;
  bare.join();
  client.reset();

  const double clientRate = benchkit::Median(clientRates), bareRate = benchkit::Median(bareRates);
  std::printf("%ld events of %ld records, %ld watched keys (checksum %zu)\n", events, records, keys, checksum.load());
  std::printf("client %.0f events/s, bare subscriber %.0f events/s, client/bare %.2f (aim >= 0.80)\n", clientRate,
              bareRate, clientRate / bareRate);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

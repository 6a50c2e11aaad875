// Process entry: start-up order, the two socket listeners, and the orderly
// shutdown on a signal. Every step calls another module's set-up; the order
// matters because later steps use what earlier ones made.

#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "debug_server.h"
#include "hubconfig/config.h"
#include "hublog/log.h"
#include "hubmodel/failure.h"
#include "hubstarter/signals.h"
#include "hubstarter/starter.h"
#include "hubweb/init.h"
#include "core/util/exif/pool.h"
#include "core/util/image/image.h"
#include "core/web/check_route.h"
#include "core/web/forward/forwarders.h"
#include "core/web/internal_route.h"
#include "core/web/listen_sock.h"
#include "core/web/no_route.h"
#include "core/web/route.h"
#include "core/mq/events/events.h"
#include "core/mq/events/photo_change.h"
#include "core/search/photo_index_service.h"
#include "core/service/background_pool.h"
#include "core/service/file_event_listener.h"
#include "core/service/file_task_service.h"
#include "core/service/service_init.h"
#include "core/service/user_album_service.h"
#include "core/service/user_folder_service.h"
#include "core/storage/dao/init.h"
#include "core/storage/vectordb/tool.h"
#include "core/task/jobs.h"
#include "hubutils/pool/worker_pool.h"
#include "resources/resources.h"
#include "startup.h"
#include "upgrader/upgrader.h"

namespace {

constexpr const char* kPublicSock = "/var/run/vesk_photos.sock";
constexpr const char* kInternalSock = "/var/run/vesk_photos_internal.sock";

std::unique_ptr<hubweb::Engine> internal_engine;

// A start-up or listener failure ends the process at once: no shutdown steps.
[[noreturn]] void DieOnStartupFailure(const std::exception_ptr& failure) {
  std::fprintf(stderr, "fatal: %s\n", hubmodel::DescribeFailure(failure).error.Text().c_str());
  std::fflush(nullptr);
  _exit(2);
}

struct Step {
  const char* name;
  std::function<void()> run;
};

// Steps after the sequencer, in this exact order.
void RunStartupSteps() {
  const Step steps[] = {
      {"cors and health route",
       [] {
         web::InitCheckRoute(hubweb::PublicEngine());
         hubweb::PublicEngine().NoRoute(web::NoRouteApi);
       }},
      {"internal engine",
       [] {
         internal_engine = hubweb::NewEngine();
         internal_engine->NoRoute(web::NoRouteApi);
       }},
      {"data-access layer", dao::Init},
      {"vector database task",
       // Start-up does not wait; the pool logs a failure and the service
       // runs on without vectors.
       [] { hubutils::pool::DefaultPool().Submit([] { (void)vectordb::GetDB(); }); }},
      {"scheduled jobs", task::Init},
      {"file-monitor listener", [] { service::FileEventListener::Instance().Start(); }},
      {"service layer", service::Init},
      {"task types", startup::RegisterTaskTypes},
      {"full-text index", search::InitFullTextIndex},
      {"public route table", [] { web::InitRoute(hubweb::PublicEngine()); }},
      {"media-service forwarding", forward::InitMediaServiceProxy},
      {"image module",
       // File events held since the listener started are handled from here
       // on: the folder caches and the image-service permits exist now.
       [] {
         image::Init();
         service::FileEventListener::Instance().OpenEventGate();
       }},
      {"persistent queue", events::Init},
      {"sql and data upgrades", upgrader::AppUpgrade},
      {"internal route table", [] { web::InitInternalRoute(*internal_engine); }},
  };
  for (const auto& step : steps) {
    step.run();
    hublog::Debugf("start-up step done: %s", step.name);
  }
}

[[noreturn]] void ShutdownWatcher() {
  int signo = hubstarter::WaitForShutdownSignal();
  hublog::Infof("Quiting %s...", strsignal(signo));
  service::UserFolderService::Instance().StopAllFolderScan();
  service::fileTask.CancelAllFileTask();  // returns at once; the cancellation is not awaited
  // Every accepted change reaches its readers before the stores they write
  // to stop, the messages still queued for sending included; a later send is
  // refused and logged.
  service::CloseChangeStream();
  vectordb::Stop();
  search::CloseFullTextIndex();
  exif::Shutdown();
  service::userAlbumService.DoFlush();
  hublog::Infof("Exiting program.");
  std::fflush(nullptr);
  _exit(0);
}

void ServeInBackground(std::string path, hubweb::Engine& engine) {
  std::thread([path = std::move(path), &engine] {
    try {
      web::ListenSock(path, engine);
    } catch (...) {
      DieOnStartupFailure(std::current_exception());
    }
  }).detach();
}

}  // namespace

int main() {
  // A thread per connection would otherwise give glibc an arena per thread,
  // each keeping its freed memory; an explicit MALLOC_ARENA_MAX still rules.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
  events::InitPhotoChangeStream();
  startup::RegisterStartupFunctions();
  try {
    hubstarter::Init(resources::Resources());
    RunStartupSteps();
    if (const char* mode = std::getenv("VESK_PHOTOS_MODE"); mode && std::strcmp(mode, "debug") == 0) {
      debug_server::StartInBackground(hubconfig::GetInt("app.pprof.port"));
    }
    hubstarter::SubscribeShutdownSignals({SIGINT, SIGTERM, SIGABRT, SIGSEGV});
    std::thread(ShutdownWatcher).detach();
    if (!hubconfig::GetBool("app.sock-disabled")) ServeInBackground(kPublicSock, hubweb::PublicEngine());
    ServeInBackground(kInternalSock, *internal_engine);
  } catch (...) {
    DieOnStartupFailure(std::current_exception());
  }
  while (true) pause();
}

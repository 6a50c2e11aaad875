// A process with a photo change stream whose last reader is slow: it sends
// `count` messages, says "sent N", and on SIGTERM closes the stream as the
// service's shutdown does, then reports what the slow reader handled and
// tries one more send. Run by the stream's shutdown test.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/mq/events/photo_change.h"
#include "core/mq/producer/producer.h"
#include "hubstarter/signals.h"

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 5000;
  hubstarter::SubscribeShutdownSignals({SIGTERM});
  events::PhotoChangeStream stream;
  events::SetStreamForTest(&stream);
  for (std::size_t i = 0; i < events::kPhotoConsumer; ++i) {
    stream.StartReader(i, "fast reader", [](const events::PhotoChangeMsg&) {});
  }
  long handled = 0;
  stream.StartReader(events::kPhotoConsumer, "slow reader", [&](const events::PhotoChangeMsg&) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ++handled;
  });
  for (long i = 1; i <= count; ++i) producer::SendPhotoUpdatedMsg(1, 0, i);
  std::printf("sent %ld\n", count);
  std::fflush(stdout);
  hubstarter::WaitForShutdownSignal();
  events::ClosePhotoChangeStream();
  std::printf("handled %ld\n", handled);
  std::fflush(stdout);
  producer::SendPhotoUpdatedMsg(1, 0, count + 1);
  std::printf("Exiting program.\n");
  std::fflush(stdout);
  events::SetStreamForTest(nullptr);
  return 0;
}

// The CTest fixture of the vector table tests: "start <data dir>" makes and
// starts the shared server, "stop <data dir>" removes it.
#include <cstdio>
#include <exception>
#include <string>

#include "support/vector_server.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vector_test_server start|stop <data dir>\n");
    return 2;
  }
  const std::string cmd = argv[1];
  try {
    if (cmd == "start") {
      testvector::StartServer(argv[2]);
    } else if (cmd == "stop") {
      testvector::StopServer(argv[2]);
    } else {
      std::fprintf(stderr, "unknown command %s\n", argv[1]);
      return 2;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

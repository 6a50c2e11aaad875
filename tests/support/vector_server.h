#pragma once
// One throw-away vector server shared by the test cases of a program.
//
// Under CTest the fixture test "vectordb_server_start" makes the cluster and
// starts it before the cases and "vectordb_server_stop" removes it after;
// the cases find its data directory in VESK_VECTOR_TEST_DATA. A program run
// by hand (no such variable) makes its own under a temporary directory at
// its first use and removes it at exit. Cases share the server, so each
// uses user ids of its own.

#include <string>

namespace testvector {

inline constexpr const char* kPassword = "246810";

// The data directory (app.storage.data) of the shared server: the vector
// server's base is "<it>/pgvector".
std::string DataDir();

// Makes `data_dir` afresh (mode 0755, so the database account can reach the
// cluster) and starts a server in it through the service's own start-up.
// Throws std::runtime_error on failure.
void StartServer(const std::string& data_dir);
// Stops the server of `data_dir` at once and removes the directory.
void StopServer(const std::string& data_dir);

}  // namespace testvector

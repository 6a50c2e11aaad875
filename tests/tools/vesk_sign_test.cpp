// vesk-sign run as scripts/api runs it: the secrets from the environment,
// the body on stdin; what it prints passes the service's own check.
#include <gtest/gtest.h>

#include <string>

#include "hubutils/digest/md5.h"
#include "hubweb/sign.h"
#include "support/child_process.h"
#include "support/request_signer.h"

namespace {

using testproc::ChildProcess;

// Both secrets are used twice, in the child's environment and in the recomputed signature, so the
// two sides must share these constants.
constexpr const char* kSalt = "Qw3eR5tY7uI9oP1aS3dF5gH7jK9lZx";
constexpr const char* kKey = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";

struct Signed {
  testproc::ExitStatus status;
  std::string out, err;
};

// Runs the tool once to its end. A child that does not end is reported with ADD_FAILURE, because
// the ASSERT macros need a void function; the caller then gets a default status.
Signed Sign(std::vector<std::string> args, ChildProcess::Env env, const std::string& body = "") {
  ChildProcess p(testproc::BuildDir() + "/vesk-sign", std::move(args), std::move(env));
  p.SetStdin(body);
  p.Start();
  auto status = p.WaitExit();
  if (!status) ADD_FAILURE() << "vesk-sign did not end";
  return {status.value_or(testproc::ExitStatus{}), p.Stdout(), p.Stderr()};
}

TEST(VeskSign, SignsTheBodyOrTheQueryAsTheServiceChecksThem) {
  const ChildProcess::Env env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kKey}};
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    // The path is the target without its query. The digest covers the body for a POST, and for a
    // GET the query sorted by name: orderBy=2&desc=true is hashed as desc=true&orderBy=2.
    std::string path, digest;  // what the check computes
  };
  const Case cases[] = {
      {"POST", "/p/api/v1/photo/folder/add", R"({"folder_path":"/vol1/1000/Trips"})", "/p/api/v1/photo/folder/add",
       hubutils::digest::Md5Hex(R"({"folder_path":"/vol1/1000/Trips"})")},
      // A GET's stdin is not read: its parameters are signed.
      {"GET", "/p/api/v1/photo/folder/list?orderBy=2&desc=true", "ignored", "/p/api/v1/photo/folder/list",
       hubutils::digest::Md5Hex("desc=true&orderBy=2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Taken before the child starts, so its timestamp must fall between this reading and the one
    // made after it ends.
    const int64_t before = testproc::NowMs();
    Signed s = Sign({c.method, c.target}, env, c.body);
    ASSERT_TRUE(s.status.exited && s.status.code == 0) << s.err;
    ASSERT_FALSE(s.out.empty());
    ASSERT_EQ(s.out.back(), '\n');
    hubweb::Authx a = hubweb::ParseAuthx(s.out.substr(0, s.out.size() - 1));
    EXPECT_GE(a.Timestamp, before);
    EXPECT_LE(a.Timestamp, testproc::NowMs());
    EXPECT_NE(a.Nonce, 0);
    // Nonce and timestamp differ from run to run, so the expected signature is computed from the
    // values the tool printed.
    EXPECT_EQ(a.Sign, hubweb::ComputeSign(kSalt, c.path, a.Nonce, a.Timestamp, c.digest, kKey));
  }
}

TEST(VeskSign, UsageErrors) {
  const ChildProcess::Env env{{"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kKey}};
  struct Case {
    std::vector<std::string> args;
    ChildProcess::Env env;
  };
  // One argument, three arguments, no key, neither secret: each must end with code 2 and an empty
  // stdout.
  const Case cases[] = {
      {{"GET"}, env},
      {{"GET", "/a", "extra"}, env},
      {{"GET", "/a"}, {{"INFRA_WEB_FRONTEND__SALT", kSalt}}},
      {{"GET", "/a"}, {}},
  };
  for (const Case& c : cases) {
    Signed s = Sign(c.args, c.env);
    EXPECT_TRUE(s.status.exited);
    EXPECT_EQ(s.status.code, 2);
    EXPECT_EQ(s.out, "");
    // The error text may end up in logs, so it must not repeat the salt.
    EXPECT_EQ(s.err.find(kSalt), std::string::npos);
  }
}

}  // namespace

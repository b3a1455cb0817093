// The program as a process: how start-up failures end it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures/server_process.h"

namespace relay {
namespace {

struct Outcome {
  int status = -1;
  std::string output;  // standard output and standard error together
};

Outcome run(const std::vector<std::string>& args, const std::string& dir) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(RELAY_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(RELAY_BINARY, argv.data());
    _exit(127);
  }
  close(fds[1]);
  Outcome o;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) o.output.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

TEST(Program, StartupFailuresEndWithStatusTwoAndTheirText) {
  fixtures::TempDir dir("relay-program");
  fixtures::TempDir empty("relay-program-empty");
  // A configuration whose etcd is unreachable: start-up waits for it (trying again after each
  // dial time-out) until startup.timeout is over.
  fixtures::WriteFile(dir.path() + "/config.yaml",
                      "etcdConfig: \"\"\nservice:\n  id: s1\n  name: n1\netcd:\n  endpoints: 127.0.0.1:1\n  "
                      "dialTimeout: 1\nstartup:\n  timeout: 3s\n");
  struct Case {
    std::vector<std::string> args;
    std::string folder;
    std::string text;
  } cases[] = {
      {{"--help"}, dir.path(), "help requested"},
      {{"--nosuchflag"}, dir.path(), "nosuchflag"},
      {{"--config"}, dir.path(), "config"},
      {{"--config", empty.path()}, dir.path(), "读取配置错误: "},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args, c.folder);
    EXPECT_EQ(o.status, 2) << c.args[0] << "\n" << o.output;
    EXPECT_NE(o.output.find(c.text), std::string::npos) << c.args[0] << "\n" << o.output;
    EXPECT_NE(o.output.find("启动服务: 版本=v"), std::string::npos) << o.output;
  }
}

// A neighbour that does not answer within startup.timeout ends start-up with a status of its
// own (systemd starts the gateway again; after status 2 it does not), a warning when the wait
// begins and a text that names the neighbour, the bound and the endpoint tried.
TEST(Program, ANeighbourThatDoesNotAnswerInTimeEndsStartUpWithTheTemporaryFailureStatus) {
  fixtures::TempDir dir("relay-program");
  fixtures::WriteFile(dir.path() + "/config.yaml",
                      "etcdConfig: \"\"\nservice:\n  id: s1\n  name: n1\netcd:\n  endpoints: 127.0.0.1:1\n  "
                      "dialTimeout: 1\nstartup:\n  timeout: 3s\n");
  Outcome noEtcd = run({"--config", dir.path()}, dir.path());
  EXPECT_EQ(noEtcd.status, 75) << noEtcd.output;
  EXPECT_NE(noEtcd.output.find("启动等待: etcd未应答"), std::string::npos) << noEtcd.output;
  EXPECT_NE(noEtcd.output.find("读etcd错误,启动等待超时: etcd在3.0s内未应答 (startup.timeout)"), std::string::npos)
      << noEtcd.output;
  EXPECT_NE(noEtcd.output.find("127.0.0.1:1"), std::string::npos) << noEtcd.output;
}

}  // namespace
}  // namespace relay

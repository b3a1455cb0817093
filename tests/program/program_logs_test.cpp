// The program as a process: what it writes while it runs.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/etcd_fixture.h"
#include "fixtures/mosquitto_fixture.h"
#include "fixtures/server_process.h"
#include "fixtures/test_pki.h"

namespace relay {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Starts the gateway with its standard output and standard error in two files of their own.
pid_t startSeparated(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    std::vector<char*> argv{const_cast<char*>(RELAY_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(RELAY_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

// With JSON records configured, everything the process writes once its configuration is read is
// one JSON record per line: its own records, and the lines gRPC, protobuf and Paho would
// otherwise print in forms of their own. Debug level, so that the libraries say the most, while
// the data relay service refuses every connection and the link keeps retrying.
TEST(ProgramLogs, WithJsonRecordsEveryLineIsOneJsonRecord) {
  fixtures::EtcdServer etcd;
  fixtures::MosquittoServer broker;
  fixtures::TempDir dir("relay-program-json");
  const int closedPort = fixtures::FreeLoopbackPort();
  std::ostringstream y;
  y << "project: p1\ninstanceId: json-1\nservice:\n  id: iec104\n  name: IEC 104 server\n"
    << "log:\n  level: 5\n  format: json\n  output: stdout\n"
    << "dataRelayGrpc:\n  host: 127.0.0.1\n  port: " << closedPort << "\n  waitTime: 1s\n"
    << "etcdConfig: /json/config/dev.json\n"
    << "etcd:\n  endpoints: [\"" << etcd.Endpoint() << "\"]\n  username: \"\"\n  dialTimeout: 10\n"
    << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << broker.port()
    << "\n    username: \"\"\n    password: \"\"\n"
    << "app:\n  api:\n    type: project\n    projectId: p1\n    ak: ak\n    sk: sk\n";
  fixtures::WriteFile(dir.path() + "/config.yaml", y.str());
  const std::string out = dir.path() + "/stdout", err = dir.path() + "/stderr";

  pid_t pid = startSeparated({"--config", dir.path() + "/"}, out, err);
  ASSERT_GT(pid, 0);
  auto dials = [&] {
    size_t n = 0;
    for (const auto& l : linesOf(fixtures::ReadFile(out))) n += l.find("连接数据中转服务: 配置=") != std::string::npos;
    return n;
  };
  bool retried = fixtures::WaitUntil([&] { return dials() >= 3; }, std::chrono::seconds(60));
  kill(pid, SIGTERM);
  int st = 0;
  bool ended = fixtures::WaitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  const std::string stdoutText = fixtures::ReadFile(out), stderrText = fixtures::ReadFile(err);
  ASSERT_TRUE(retried) << stdoutText << stderrText;
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  auto records = linesOf(stdoutText);
  size_t fromLibraries = 0;
  for (const auto& l : records) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    ASSERT_TRUE(!j.is_discarded() && j.is_object()) << "not a JSON record: " << l;
    EXPECT_TRUE(j.contains("time") && j.contains("level") && j.contains("msg")) << l;
    fromLibraries += j.contains("library");
  }
  EXPECT_GT(fromLibraries, 0u) << "no library line reached the logger";
  // The orderly stop's record is there: the queue was written out before the process ended.
  ASSERT_FALSE(records.empty());
  EXPECT_NE(stdoutText.find("关闭服务: 信号=terminated"), std::string::npos);
  // Standard error holds only what is written before the configuration says how to log: the
  // version record of the built-in logger and the configuration folder.
  auto early = linesOf(stderrText);
  ASSERT_EQ(early.size(), 2u) << stderrText;
  EXPECT_NE(early[0].find("INFO 启动服务: 版本=v"), std::string::npos) << early[0];
  EXPECT_NE(early[1].find(" 配置文件路径 " + dir.path() + "/"), std::string::npos) << early[1];
}

// TLS files that cannot serve stop start-up with status 2 and a line naming the key; nothing is
// listened on.
TEST(ProgramLogs, UnusableTlsFilesStopStartUpNamingTheKey) {
  fixtures::EtcdServer etcd;
  fixtures::MosquittoServer broker;
  fixtures::TestPki pki;
  fixtures::TempDir dir("relay-program-tls");
  const std::string openKey = dir.path() + "/open.key";
  fixtures::WriteFile(openKey, fixtures::ReadFile(pki.station.key));
  chmod(openKey.c_str(), 0644);
  struct Case {
    const char* name;
    std::string tls;
    std::string says;
  };
  const Case cases[] = {
      {"key of another certificate",
       "    cert: " + pki.station.cert + "\n    key: " + pki.master.key + "\n    ca: " + pki.ca.cert + "\n",
       "iec104.tls.key: \"" + pki.master.key + "\": does not match the certificate of iec104.tls.cert"},
      {"key others can read",
       "    cert: " + pki.station.cert + "\n    key: " + openKey + "\n    ca: " + pki.ca.cert + "\n",
       "iec104.tls.key: \"" + openKey + "\": readable or writable by other users (mode 0644)"},
      {"CA without a certificate", "    ca: " + pki.ca.cert + "\n", "iec104.tls.cert: not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream y;
    y << "project: p1\ninstanceId: tls-1\nservice:\n  id: iec104\n  name: IEC 104 server\n"
      << "etcdConfig: /tls/config/dev.json\n"
      << "etcd:\n  endpoints: [\"" << etcd.Endpoint() << "\"]\n  username: \"\"\n  dialTimeout: 10\n"
      << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << broker.port()
      << "\n    username: \"\"\n    password: \"\"\n"
      << "app:\n  api:\n    type: project\n    projectId: p1\n    ak: ak\n    sk: sk\n"
      << "iec104:\n  tls:\n"
      << c.tls;
    fixtures::WriteFile(dir.path() + "/config.yaml", y.str());
    const std::string out = dir.path() + "/stdout", err = dir.path() + "/stderr";
    pid_t pid = startSeparated({"--config", dir.path() + "/"}, out, err);
    ASSERT_GT(pid, 0);
    int st = 0;
    const bool ended = fixtures::WaitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    const std::string text = fixtures::ReadFile(out) + fixtures::ReadFile(err);
    ASSERT_TRUE(ended) << text;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st << "\n" << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << "no key material in the output";
  }
}

// Nobody reads the gateway's standard output: once the pipe is full every record waits in the
// queue, and the stop must not wait for a reader. SIGTERM still ends the process with status 0
// (the bound here is generous: it only tells a stop from a hang), and standard error says how
// many records were not written and carries the stop record.
TEST(ProgramLogs, AStdoutPipeNobodyReadsDoesNotHoldTheStop) {
  fixtures::EtcdServer etcd;
  fixtures::MosquittoServer broker;
  fixtures::TempDir dir("relay-program-stalled");
  const int closedPort = fixtures::FreeLoopbackPort();
  std::ostringstream y;
  y << "project: p1\ninstanceId: stalled-1\nservice:\n  id: iec104\n  name: IEC 104 server\n"
    << "log:\n  level: 5\n  format: json\n  output: stdout\n"
    << "dataRelayGrpc:\n  host: 127.0.0.1\n  port: " << closedPort << "\n  waitTime: 1s\n"
    << "etcdConfig: /stalled/config/dev.json\n"
    << "etcd:\n  endpoints: [\"" << etcd.Endpoint() << "\"]\n  username: \"\"\n  dialTimeout: 10\n"
    << "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " << broker.port()
    << "\n    username: \"\"\n    password: \"\"\n"
    << "app:\n  api:\n    type: project\n    projectId: p1\n    ak: ak\n    sk: sk\n";
  fixtures::WriteFile(dir.path() + "/config.yaml", y.str());
  const std::string err = dir.path() + "/stderr";

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A small pipe fills with the first records.
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const int pipeSize = fcntl(fds[1], F_GETPIPE_SZ);
  pid_t pid = fork();
  if (pid == 0) {
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (e < 0) _exit(127);
    dup2(fds[1], STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    close(fds[0]);
    const std::string folder = dir.path() + "/";
    execl(RELAY_BINARY, RELAY_BINARY, "--config", folder.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  ASSERT_GT(pid, 0);
  // Full: the pipe takes no more for 3 s while the gateway runs on (at debug level its link
  // logs every second). A pipe of one page takes no write that does not fit into what is left.
  auto queued = [&] {
    int n = 0;
    ioctl(fds[0], FIONREAD, &n);
    return n;
  };
  int inPipe = 0;
  auto changed = std::chrono::steady_clock::now();
  bool full = fixtures::WaitUntil(
      [&] {
        const int n = queued();
        if (n != inPipe) {
          inPipe = n;
          changed = std::chrono::steady_clock::now();
        }
        return n > 0 && std::chrono::steady_clock::now() - changed > std::chrono::seconds(3);
      },
      std::chrono::seconds(60));
  kill(pid, SIGTERM);
  int st = 0;
  bool ended = fixtures::WaitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(20));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  close(fds[0]);
  const std::string stderrText = fixtures::ReadFile(err);
  ASSERT_TRUE(full) << inPipe << " of " << pipeSize << "\n" << stderrText;
  ASSERT_TRUE(ended) << "SIGTERM did not end a gateway whose standard output nobody reads\n" << stderrText;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(stderrText.find("ERROR 日志输出阻塞, 停止时未写出的记录: 数量="), std::string::npos) << stderrText;
  EXPECT_EQ(stderrText.find("数量=0,"), std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find("INFO 关闭服务: 信号=terminated"), std::string::npos) << stderrText;
}

}  // namespace
}  // namespace relay

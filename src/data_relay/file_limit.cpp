/*
 * Lifts the soft descriptor limit to the hard one and logs the result; the limit belongs to the
 * process, so one call covers all threads.
 */
#include "data_relay/file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "logger/logger.h"

namespace relay::data_relay {

namespace {

// The kernel refuses an infinite descriptor limit; its own ceiling is fs.nr_open.
uint64_t kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t n = 0;
  if (in >> n && n > 0) return n;
  // Used when the file cannot be read or holds 0: 1048576 descriptors.
  return 1 << 20;
}

}  // namespace

FileLimit RaiseOpenFileLimit() {
  FileLimit out;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.err = errs::New(Format("getrlimit: %s", std::strerror(errno)));
    return out;
  }
  out.before = out.soft = rl.rlim_cur;
  out.hard = rl.rlim_max == RLIM_INFINITY ? kernelCeiling() : rl.rlim_max;
  // RLIM_INFINITY is the largest rlim_t and would pass the comparison, hence the separate test. A
  // soft limit of 1024 under a hard 4096 goes on to be raised.
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= out.hard) return out;
  rl.rlim_cur = out.hard;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    out.err = errs::New(Format("setrlimit: %s", std::strerror(errno)));
    return out;
  }
  // Updated only after success, so a failure reports the old value.
  out.soft = out.hard;
  return out;
}

void RaiseAndLogOpenFileLimit() {
  FileLimit l = RaiseOpenFileLimit();
  if (l.err) {
    logger::Errorf("提高文件描述符上限失败: 软限制=%d, 硬限制=%d, 错误=%v", l.before, l.hard, l.err);
    return;
  }
  logger::Infof("文件描述符上限: 软限制=%d (原为 %d), 硬限制=%d", l.soft, l.before, l.hard);
}

}  // namespace relay::data_relay

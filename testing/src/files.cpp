/*
 * Small file helpers for tests, plus a way to end the process with a message. Failures to open a
 * file or create a FIFO are thrown, while pass_writer_through returns false.
 */
#include "testing/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qm::testing {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + p.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void make_fifo(const std::filesystem::path& p) {
  if (::mkfifo(p.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot create FIFO " + p.string() + ": " + std::strerror(errno));
  }
}

bool pass_writer_through(const std::filesystem::path& p) {
  // Opening and closing the write end releases a reader blocked in its own open, which then sees
  // end of file. O_NONBLOCK makes this fail at once when no reader is there, rather than wait for
  // one.
  const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void give_up(const std::string& why) {
  std::fprintf(stderr, "fatal: %s\n", why.c_str());
  std::abort();
}

}  // namespace qm::testing

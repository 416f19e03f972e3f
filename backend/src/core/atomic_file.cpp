#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace orvex {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const std::string& what, const fs::path& p) {
  throw std::system_error(err, std::generic_category(), what + " " + p.string());
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release_close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

// The file a path names after following symbolic links; the path itself when
// it (or its link target) does not exist yet.
fs::path real_target(const fs::path& file) {
  std::error_code ec;
  fs::path target = fs::absolute(file, ec);
  if (ec) fail(ec.value(), "cannot resolve", file);
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
    fs::path link = fs::read_symlink(target, ec);
    if (ec) fail(ec.value(), "cannot resolve", file);
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  fail(ELOOP, "cannot resolve", file);
}

void write_all(int fd, std::string_view data, const fs::path& p) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write", p);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void replace_file_atomically(const fs::path& file, std::string_view content, mode_t new_file_mode) {
  const fs::path target = real_target(file);
  mode_t mode = new_file_mode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) fail(EISDIR, "not a regular file:", file);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    fail(errno, "cannot read", file);
  }

  std::random_device rd;
  const fs::path tmp = target.parent_path() /
                       ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                        std::to_string(rd()));
  // 0600 while the content is written: the file may hold secrets.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) fail(errno, "cannot write", file);
  try {
    write_all(fd.get(), content, file);
    if (::fchmod(fd.get(), mode) != 0) fail(errno, "cannot write", file);
    if (::fsync(fd.get()) != 0) fail(errno, "cannot write", file);
    if (fd.release_close() != 0) fail(errno, "cannot write", file);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail(errno, "cannot replace", file);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  Fd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

std::optional<std::string> read_file_if_exists(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail(errno, "cannot read", file);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot read", file);
  if (!S_ISREG(st.st_mode)) fail(EISDIR, "cannot read", file);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot read", file);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace orvex

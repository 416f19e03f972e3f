#include "config/crypto_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "core/fernet.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace orvex::config {
namespace fs = std::filesystem;
namespace {

// A key file is 44 bytes; anything much larger is not one.
constexpr std::size_t kMaxKeyFileBytes = 4096;

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

// The key text of an existing file, validated; nullopt when the file is absent.
std::optional<std::string> read_key_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw KeyStoreError("无法打开加密密钥文件: " + file.string() + ": " + errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw KeyStoreError("加密密钥文件不是普通文件: " + file.string());
  }
  // Keep the key private even if the file was made by hand with looser bits.
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), 0600);

  std::string content;
  char buf[512];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw KeyStoreError("无法读取加密密钥文件: " + file.string() + ": " + errno_text(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > kMaxKeyFileBytes) break;
  }
  // The file holds the bare key; tolerate the one line end an editor may add.
  if (content.size() >= 1 && content.back() == '\n') content.pop_back();
  if (content.size() >= 1 && content.back() == '\r') content.pop_back();
  try {
    fernet::Fernet check(content);
  } catch (const fernet::InvalidKey&) {
    throw KeyStoreError(
        "加密密钥文件无效，请恢复原来的文件，或删除它后重新保存 API 密钥: " + file.string() +
        ": not a valid Fernet key (44 URL-safe Base64 characters)");
  }
  return content;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

// Puts a new key in place. False when another process created the file
// first (its key is then the one to use).
bool create_key_file(const fs::path& file, const std::string& key) {
  std::random_device rd;
  const fs::path tmp = file.parent_path() / (".encryption_key.tmp-" + std::to_string(::getpid()) +
                                             "-" + std::to_string(rd()));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    throw KeyStoreError("无法创建加密密钥文件: " + tmp.string() + ": " + errno_text(errno));
  }
  auto fail = [&](const std::string& what, int err) {
    ::unlink(tmp.c_str());
    throw KeyStoreError(what + " " + file.string() + ": " + errno_text(err));
  };
  if (::fchmod(fd.get(), 0600) != 0) fail("无法设置加密密钥文件的权限 0600:", errno);
  if (!write_all(fd.get(), key) || ::fsync(fd.get()) != 0) fail("无法写入加密密钥文件:", errno);
  if (::close(fd.release()) != 0) fail("无法写入加密密钥文件:", errno);

  // link() never replaces an existing file; filesystems without hard links
  // get the same guarantee from renameat2(RENAME_NOREPLACE).
  bool placed = ::link(tmp.c_str(), file.c_str()) == 0;
  int err = placed ? 0 : errno;
  if (!placed && (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK)) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0) {
      fsync_dir(file.parent_path());
      return true;
    }
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (placed) {
    fsync_dir(file.parent_path());
    return true;
  }
  if (err == EEXIST) return false;
  throw KeyStoreError("无法创建加密密钥文件: " + file.string() + ": " + errno_text(err));
}

std::mutex& cache_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const fernet::Fernet>& cached_cipher() {
  static std::shared_ptr<const fernet::Fernet> cipher;
  return cipher;
}

std::shared_ptr<const fernet::Fernet> cipher() {
  std::lock_guard lock(cache_mutex());
  auto& c = cached_cipher();
  if (!c) c = std::make_shared<const fernet::Fernet>(load_or_create_key(key_file_path()));
  return c;
}

}  // namespace

bool is_sensitive_key(std::string_view name) {
  return std::find(SENSITIVE_KEYS.begin(), SENSITIVE_KEYS.end(), name) != SENSITIVE_KEYS.end();
}

fs::path key_file_path() { return paths::home_dir() / ".orvex" / "encryption_key"; }

std::string load_or_create_key(const fs::path& file) {
  const fs::path dir = file.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    throw KeyStoreError("无法创建密钥目录: " + dir.string() +
                        (ec ? ": " + ec.message() : std::string(": not a directory")));
  }
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    log_line("[settings] 无法把密钥目录的权限设为 0700: " + dir.string() + ": " + ec.message());
  }

  // Another process may create the file between our read and our create;
  // after losing that race its file exists, so the next read finds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (std::optional<std::string> key = read_key_file(file)) return *key;
    std::string key;
    try {
      key = fernet::generate_key();
    } catch (const fernet::FernetError& e) {
      throw KeyStoreError(std::string("无法生成加密密钥: ") + e.what());
    }
    if (create_key_file(file, key)) return key;
  }
  throw KeyStoreError("无法创建加密密钥文件（文件反复消失）: " + file.string());
}

std::string encrypt(std::string_view value) {
  if (value.empty()) return std::string();
  const auto c = cipher();
  try {
    return std::string(kEncPrefix) + c->encrypt(value);
  } catch (const fernet::FernetError& e) {
    throw KeyStoreError(std::string("加密失败: ") + e.what());
  }
}

std::string decrypt(std::string_view value) {
  if (value.substr(0, kEncPrefix.size()) != kEncPrefix) return std::string(value);
  const auto c = cipher();
  std::optional<std::string> plain = c->decrypt(value.substr(kEncPrefix.size()));
  if (!plain || !valid_utf8(*plain)) return std::string(value);
  return std::move(*plain);
}

void load_key() { (void)cipher(); }

void reset_key_cache_for_tests() {
  std::lock_guard lock(cache_mutex());
  cached_cipher().reset();
}

}  // namespace orvex::config

#include "config/crypto_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fernet.hpp"
#include "test_support.hpp"

namespace orvex::config {
namespace {
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test gets its own home directory and a fresh key cache.
class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override { reset_key_cache_for_tests(); }
  void TearDown() override { reset_key_cache_for_tests(); }

  fs::path key_file() const { return home_.path() / ".orvex" / "encryption_key"; }

  testing::TempDir home_;
  testing::ScopedEnv env_{{"HOME", home_.path().string()}};
};

TEST(KeyStoreNames, StoredAndSensitiveKeys) {
  const std::vector<std::string_view> stored(STORED_KEYS.begin(), STORED_KEYS.end());
  EXPECT_EQ(stored, (std::vector<std::string_view>{
                        "LLM_API_KEY", "ORVEX_GATEWAY_URL", "ORVEX_GATEWAY_KEY",
                        "HL_API_KEY_ADDRESS", "HL_PRIVATE_KEY", "HL_ACCOUNT_ADDRESS",
                        "TELEGRAM_BOT_TOKEN", "DEEPSEEK_API_KEY", "COINGLASS_API_KEY"}));
  for (auto k : SENSITIVE_KEYS) {
    EXPECT_NE(std::find(STORED_KEYS.begin(), STORED_KEYS.end(), k), STORED_KEYS.end()) << k;
    EXPECT_TRUE(is_sensitive_key(k));
  }
  EXPECT_FALSE(is_sensitive_key("COINGLASS_API_KEY"));
  EXPECT_FALSE(is_sensitive_key("ORVEX_GATEWAY_URL"));
}

TEST_F(KeyStore, RoundTrip) {
  for (const std::string plain : {"sk-ant-api03-abcdef", "你好，世界！止损 5%", "a", "line1\nline2"}) {
    const std::string enc = encrypt(plain);
    ASSERT_EQ(enc.rfind(kEncPrefix, 0), 0u) << enc;
    if (plain.size() > 4) {
      EXPECT_EQ(enc.find(plain), std::string::npos) << "plain text must not show through";
    }
    EXPECT_EQ(decrypt(enc), plain);
  }
}

TEST_F(KeyStore, PlainAndBrokenValuesComeBackUnchanged) {
  const std::string good = encrypt("secret");
  std::string flipped = good;
  flipped[flipped.size() / 2] = flipped[flipped.size() / 2] == 'A' ? 'B' : 'A';
  const std::vector<std::string> values = {
      "",           "abc",          "$enc",         "$ENC$abc",      "$enc$",
      "$enc$garbage", flipped,      good.substr(0, good.size() - 4), " " + good,
  };
  for (const auto& v : values) EXPECT_EQ(decrypt(v), v) << v;
  EXPECT_EQ(encrypt(""), "");
}

TEST_F(KeyStore, DecryptedBytesThatAreNotUtf8StayEncrypted) {
  const fernet::Fernet f(load_or_create_key(key_file()));
  const std::string value = std::string(kEncPrefix) + f.encrypt("\xff\xfe bad");
  EXPECT_EQ(decrypt(value), value);
}

TEST_F(KeyStore, KeyFromAnotherFileCannotDecrypt) {
  const std::string enc = encrypt("moved");
  ASSERT_EQ(decrypt(enc), "moved");
  // The key file is replaced: old values pass through as stored.
  fs::remove(key_file());
  reset_key_cache_for_tests();
  testing::write_file(key_file(), fernet::generate_key());
  EXPECT_EQ(decrypt(enc), enc);
}

TEST_F(KeyStore, KeyFileIsCreatedPrivateAndReusedUnchanged) {
  // A pre-existing, too open directory is tightened.
  fs::create_directories(home_.path() / ".orvex");
  fs::permissions(home_.path() / ".orvex", fs::perms::all);
  const std::string enc = encrypt("x");

  EXPECT_EQ(mode_of(home_.path() / ".orvex"), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  const std::string content = testing::read_file(key_file());
  EXPECT_EQ(content.size(), 44u);
  EXPECT_NO_THROW(fernet::Fernet{content});
  // Nothing else is left in the directory (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.path() / ".orvex"),
                          fs::directory_iterator()),
            1);

  // A later start (fresh cache) reads the same file and does not touch it.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(key_file(), old_time);
  reset_key_cache_for_tests();
  EXPECT_EQ(decrypt(enc), "x");
  EXPECT_EQ(testing::read_file(key_file()), content);
  EXPECT_EQ(fs::last_write_time(key_file()), old_time);
  EXPECT_EQ(load_or_create_key(key_file()), content);
}

TEST_F(KeyStore, KeyFileWithALineEndIsAccepted) {
  const std::string key = fernet::generate_key();
  for (const std::string ending : {"\n", "\r\n"}) {
    testing::write_file(key_file(), key + ending);
    EXPECT_EQ(load_or_create_key(key_file()), key);
    EXPECT_EQ(testing::read_file(key_file()), key + ending) << "file left as the user wrote it";
  }
}

TEST_F(KeyStore, InvalidKeyFileThrows) {
  const std::string key = fernet::generate_key();
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"truncated", key.substr(0, 40)},
      {"two line ends", key + "\n\n"},
      {"leading blank", " " + key},
      {"not base64", std::string(43, '*') + "="},
      {"a second key", key + "\n" + key},
  };
  for (const auto& [name, content] : bad) {
    testing::write_file(key_file(), content);
    reset_key_cache_for_tests();
    EXPECT_THROW(load_or_create_key(key_file()), KeyStoreError) << name;
    EXPECT_THROW(decrypt("$enc$anything"), KeyStoreError) << name;
    EXPECT_EQ(testing::read_file(key_file()), content) << "a bad file is never overwritten";
  }
  // Plain values need no key, so they still pass.
  EXPECT_EQ(decrypt("plain"), "plain");
}

TEST_F(KeyStore, KeyDirectoryThatIsAFileThrows) {
  testing::write_file(home_.path() / ".orvex", "not a directory");
  EXPECT_THROW(encrypt("x"), KeyStoreError);
}

// The interface is Chinese: a failure reads Chinese first, with the
// technical detail (the path, the system's error) after it.
TEST_F(KeyStore, FailuresReadInChineseWithTheDetailAfter) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;  // dir: ~/.orvex
    const char* text;
  };
  const std::vector<Case> cases = {
      {"key directory is a file", [](const fs::path& dir) { testing::write_file(dir, "x"); },
       "无法创建密钥目录: "},
      {"key file is not a key",
       [](const fs::path& dir) { testing::write_file(dir / "encryption_key", "not a key"); },
       "加密密钥文件无效，请恢复原来的文件，或删除它后重新保存 API 密钥: "},
      {"key file is a directory",
       [](const fs::path& dir) { fs::create_directories(dir / "encryption_key"); }, "加密密钥文件不是普通文件: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = home_.path() / c.name;
    fs::create_directories(home);
    testing::ScopedEnv env{{"HOME", home.string()}};
    reset_key_cache_for_tests();
    c.arrange(home / ".orvex");
    try {
      (void)encrypt("x");
      ADD_FAILURE() << "expected a key store failure";
    } catch (const KeyStoreError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind(c.text, 0), 0u) << what;
      EXPECT_NE(what.find((home / ".orvex").string()), std::string::npos) << what;
    }
  }
}

TEST_F(KeyStore, KeyDirectoryPermissionLineIsChinese) {
  // A key directory whose permission cannot be changed (procfs refuses
  // chmod even to root), where no key file can be created either.
  fs::create_directory_symlink("/proc/self/fd", home_.path() / ".orvex");
  ::testing::internal::CaptureStdout();
  std::string what;
  try {
    (void)encrypt("x");
  } catch (const KeyStoreError& e) {
    what = e.what();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[settings] 无法把密钥目录的权限设为 0700: " + (home_.path() / ".orvex").string() + ": "),
            std::string::npos)
      << out;
  EXPECT_EQ(what.rfind("无法创建加密密钥文件: ", 0), 0u) << what;
}

TEST_F(KeyStore, ConcurrentCreatorsAgreeOnOneKey) {
  // Independent loaders (as separate processes would be) race to create it.
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(home_.path() / ".orvex");
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (auto& k : keys) {
      threads.emplace_back([&k, this] { k = load_or_create_key(key_file()); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u);
    EXPECT_EQ(keys.front(), testing::read_file(key_file()));
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.path() / ".orvex"),
                            fs::directory_iterator()),
              1);
  }
}

TEST_F(KeyStore, CachedKeyIsSharedAcrossThreads) {
  std::vector<std::string> encs(6);
  std::vector<std::thread> threads;
  for (auto& e : encs) threads.emplace_back([&e] { e = encrypt("shared"); });
  for (auto& t : threads) t.join();
  for (const auto& e : encs) EXPECT_EQ(decrypt(e), "shared");
}

}  // namespace
}  // namespace orvex::config

#pragma once
// The key store: API keys saved through the settings screen are kept in the
// database, the sensitive ones as "$enc$" + a Fernet token. The key lives in
// ~/.orvex/encryption_key (directory 0700, file 0600, 44 characters), is made
// once and never rewritten, and is loaded lazily once per process.
#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvex::config {

class KeyStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stored keys restored at start, in this order.
inline constexpr std::array<std::string_view, 9> STORED_KEYS{
    "LLM_API_KEY",        "ORVEX_GATEWAY_URL", "ORVEX_GATEWAY_KEY",
    "HL_API_KEY_ADDRESS", "HL_PRIVATE_KEY",    "HL_ACCOUNT_ADDRESS",
    "TELEGRAM_BOT_TOKEN", "DEEPSEEK_API_KEY",  "COINGLASS_API_KEY"};

// Stored keys whose stored value is always the encrypted form.
inline constexpr std::array<std::string_view, 5> SENSITIVE_KEYS{
    "LLM_API_KEY", "HL_PRIVATE_KEY", "DEEPSEEK_API_KEY", "ORVEX_GATEWAY_KEY",
    "TELEGRAM_BOT_TOKEN"};

inline constexpr std::string_view kEncPrefix = "$enc$";

bool is_sensitive_key(std::string_view name);

// Every failure of the key store is a KeyStoreError whose text is Chinese,
// followed by the technical detail (path, system error).

// "" stays ""; anything else becomes "$enc$" + token. Throws KeyStoreError
// when the key cannot be loaded or created, or encryption fails.
std::string encrypt(std::string_view value);

// Plain text (empty, or without the prefix) comes back unchanged; so does an
// encrypted value that this key cannot open (damaged token, another key,
// plain text that is not UTF-8), prefix included. Throws KeyStoreError only
// when the key itself cannot be loaded, because then nothing can be trusted.
std::string decrypt(std::string_view value);

// ~/.orvex/encryption_key under the current home directory.
std::filesystem::path key_file_path();

// Loads the key of `file`, creating it (and its directory, 0700) when absent.
// Creation is atomic: a complete 0600 temporary file is linked into place
// without replacing anything, so when another process wins the race its key
// is used. A trailing line end (an editor's) is tolerated; any other content
// that is not a Fernet key throws KeyStoreError. The key is not cached here.
std::string load_or_create_key(const std::filesystem::path& file);

// Loads (or creates) the key now. Throws KeyStoreError like encrypt().
void load_key();
// Forgets the cached key so that the next use loads it again (tests only).
void reset_key_cache_for_tests();

}  // namespace orvex::config

#pragma once
// Whole-file replacement that never leaves a half-written file behind.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace orvex {

// Replaces the content of `file` so that readers, and a crash or power cut at
// any moment, see either the old file or the new one: the content goes to a
// temporary file beside the target, is synced, renamed over the target, and
// the directory is synced. A symbolic link is followed, so the file it points
// at is replaced and the link stays. An existing file keeps its permission
// bits; a new one gets `new_file_mode`. Throws std::system_error naming the
// file; the target is then unchanged and no temporary file is left.
void replace_file_atomically(const std::filesystem::path& file, std::string_view content,
                             mode_t new_file_mode = 0600);

// The whole content of `file`; nullopt when it does not exist. Throws
// std::system_error naming the file when it exists but cannot be read.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& file);

}  // namespace orvex

#pragma once
// Chart artifacts: throw-away charts, one JSON envelope per file under
// `artifacts/` in the data directory. Two producers share the directory:
// the chart builder here and the user's agent, which writes envelope files
// itself, so every file is checked before it is shown.
//
// Envelope: {id, title, kind, symbol, created_at, summary, spec}, spec =
// {candles: [{t, o, h, l, c}], markers: [{t, price, text, color}] or null,
// levels: [{price, title, color}] or null}.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace orvex::ai {

inline constexpr std::string_view kUpColor = "#20B26C";
inline constexpr std::string_view kDownColor = "#EF454A";

// Longest identifier accepted: "{id}.json" must stay a valid file name.
inline constexpr std::size_t kMaxArtifactIdLength = 200;

// ^art_[A-Za-z0-9_]+$ and at most kMaxArtifactIdLength characters. Nothing
// else ever becomes a file name, which keeps every access inside the
// directory.
bool is_valid_artifact_id(std::string_view id);

// Invalid input to the chart builder; the message is shown to the user.
class ArtifactInputError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct CandlestickRequest {
  std::string symbol = "BTC";
  std::int64_t limit = 150;
  bool ict = false;
  std::optional<std::string> title;
};

// The envelope with defaults filled in for the keys another producer may
// leave out (`id` = `file_id`, `title` = `file_id`, `kind` "candlestick",
// `symbol` null, `created_at` 0, `summary` ""), or the reason it is not a
// valid envelope. The id is always the file's: that is where it is found.
// An object whose metadata reads but whose `spec` does not still has
// `meta`: the list shows it (the page then says it cannot be drawn), get
// refuses it.
struct EnvelopeCheck {
  std::optional<Json> envelope;
  std::optional<Json> meta;
  std::string error;
};
EnvelopeCheck check_envelope(const Json& j, const std::string& file_id);

// All operations block (files): worker threads only.
class ArtifactStore {
 public:
  // Files live in `data_dir`/artifacts, created on the first save; the
  // chart builder reads the candle files in `data_dir`.
  explicit ArtifactStore(std::filesystem::path data_dir);

  const std::filesystem::path& dir() const { return dir_; }

  // Metadata (the envelope without `spec`) of every valid envelope, newest
  // first. Files that cannot be read or are not a valid envelope are left
  // out (and logged).
  std::vector<Json> list_artifacts() const;
  // The whole envelope, or nullopt for an invalid id, a missing file or one
  // that is not a valid envelope.
  std::optional<Json> get_artifact(std::string_view artifact_id) const;
  // True when a file was removed; false for an invalid id or no file.
  bool delete_artifact(std::string_view artifact_id) const;
  // Writes the envelope to "{id}.json" atomically (replacing a file of the
  // same id) and returns its metadata. Throws std::invalid_argument for an
  // invalid id or envelope, before any file is touched.
  Json save_artifact(const Json& artifact) const;

  // Builds, saves and returns the metadata of a candlestick chart of the
  // last `limit` stored 5-minute candles (10 to 1000). Throws
  // ArtifactInputError with the user-facing message on invalid input.
  Json generate_candlestick(const CandlestickRequest& request) const;

 private:
  // The checked envelope of "{id}.json", or why there is none.
  EnvelopeCheck load(std::string_view artifact_id) const;

  std::filesystem::path data_dir_;
  std::filesystem::path dir_;
  // Keeps two charts made in the same millisecond from sharing an id.
  mutable std::mutex generate_mutex_;
};

// The metadata of a checked envelope: its keys without `spec`.
Json artifact_meta(const Json& envelope);

// The ICT annotations of a candle selection: fair value gaps (last three as
// levels) and 10-bar liquidity sweeps (last twelve as markers).
struct IctAnnotations {
  Json markers = Json::array();
  Json levels = Json::array();
  std::size_t gaps = 0;
  std::size_t sweeps = 0;
};
IctAnnotations ict_annotations(const std::vector<double>& highs, const std::vector<double>& lows,
                               const std::vector<double>& closes, const std::vector<std::int64_t>& times);

}  // namespace orvex::ai

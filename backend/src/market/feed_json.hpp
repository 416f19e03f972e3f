#pragma once
// A strict, allocation-free (after warm-up) JSON reader for exchange
// messages. The live feed parses every message it receives; a DOM parser
// spends most of its time building maps for the hundreds of coins in a
// price message that the feed then ignores. This reader validates the whole
// text in one pass and records a flat list of views into it, so the feed can
// look up the few members it needs.
//
// Accepted: exactly RFC 8259 JSON (one value, optional surrounding white
// space), strings with valid escapes (surrogate pairs paired) and valid
// UTF-8, nesting up to kMaxDepth. Rejected: everything else, including a
// byte-order mark, NaN/Infinity literals and trailing text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::market::feed_json {

inline constexpr int kMaxDepth = 64;
// Node slots a document keeps from one message to the next. The largest
// message the feed gets, allMids over every listed market, needs a few
// thousand; a message that needed more has its storage released once it has
// been handled (Document::release_large), so one large message cannot keep
// its memory for the life of the feed.
inline constexpr std::size_t kRetainedNodes = 16'384;

enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

struct Node {
  std::string_view key;    // member name as written (escapes not decoded); empty outside objects
  std::string_view text;   // number token, string content between the quotes, or the container's text
  std::uint32_t next = 0;  // index one past this node's subtree (its next sibling)
  Kind kind = Kind::Null;
  bool key_escaped = false;   // `key` contains escapes
  bool text_escaped = false;  // string `text` contains escapes
};

class Document {
 public:
  // Parses `text`, which must outlive the document's use. False when it is
  // not strict JSON; the document is then empty.
  bool parse(std::string_view text);

  // Frees the node storage when it has grown beyond kRetainedNodes; the
  // document is then empty. Call it once a message has been handled.
  void release_large();
  // Node slots currently allocated. A parse allocates at most about one
  // slot per two bytes of text (no value is shorter, separators included).
  std::size_t reserved_nodes() const { return nodes_.capacity(); }

  bool empty() const { return count_ == 0; }
  // Only when !empty().
  const Node& root() const { return nodes_.front(); }

  // The member `key` of an object node (the last one, as JSON readers keep
  // the last of duplicate names); null when absent or `object` is not an
  // object.
  const Node* find(const Node& object, std::string_view key) const;

  // Calls fn(const Node&) for each member or element of a container, in
  // order.
  template <typename F>
  void for_each_child(const Node& container, F&& fn) const {
    const std::uint32_t self = index_of(container);
    for (std::uint32_t i = self + 1; i < container.next; i = nodes_[i].next) fn(nodes_[i]);
  }

 private:
  std::uint32_t index_of(const Node& n) const { return static_cast<std::uint32_t>(&n - nodes_.data()); }

  std::vector<Node> nodes_;  // the first count_ are this document's
  std::size_t count_ = 0;
};

// True when the node's member name equals `name` (escapes decoded).
bool key_is(const Node& node, std::string_view name);

// A string node's content with escapes decoded.
std::string string_value(const Node& node);

// A finite number from a number node, or from a string node holding a
// decimal number ("65000.5", "-1e-05"); nullopt otherwise.
std::optional<double> to_double(const Node& node);

// An integer from an integer number node, an integral number node within
// range, or a string of decimal digits with an optional minus; nullopt
// otherwise.
std::optional<std::int64_t> to_int64(const Node& node);

}  // namespace orvex::market::feed_json

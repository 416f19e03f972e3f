#pragma once
// A MessagePack encoder for the exchange's action hash. The hash covers the
// exact bytes, so maps keep the order their keys were inserted in (ordered
// JSON) and every value takes the smallest encoding, as the exchange's own
// clients produce: fixint/uint8..64 and int8..64, fixstr/str8/16/32, nil,
// true/false, float64, fixarray/array16/32, fixmap/map16/32.
#include "core/json.hpp"
#include "exchange/bytes.hpp"

namespace orvex::exchange {

// Throws std::invalid_argument for values MessagePack has no form for here
// (binary JSON values, discarded values).
Bytes msgpack_encode(const Json& value);

// Appends the encoding of `value` to `out`.
void msgpack_append(Bytes& out, const Json& value);

}  // namespace orvex::exchange

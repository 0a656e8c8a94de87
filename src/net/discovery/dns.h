// DNS message model and wire format (RFC 1035) as multicast DNS uses it (RFC 6762).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace torvex::net::discovery::dns {

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxNameWire = 255;  // whole name on the wire, root byte included

// A domain name as its labels; a label may hold any byte ("." and "\" included).
class Name {
 public:
  Name() = default;
  explicit Name(std::vector<std::string> labels) : labels_(std::move(labels)) {}

  // Presentation form: labels joined by ".", ending in "."; "\." and "\\" are escaped,
  // and so are bytes below 0x21 and 0x7F as "\DDD".
  static Result<Name> parse(std::string_view text);
  std::string text() const;

  const std::vector<std::string>& labels() const { return labels_; }
  Name child(std::string label) const;  // label + this
  std::size_t wire_size() const;        // uncompressed, root byte included

  // Names compare without regard to ASCII case.
  friend bool operator==(const Name& a, const Name& b);

 private:
  std::vector<std::string> labels_;
};

// Lower-cased presentation text; a key for maps where case does not matter.
std::string canonical(const Name& name);

enum Type : uint16_t {
  kA = 1,
  kPtr = 12,
  kTxt = 16,
  kAaaa = 28,
  kSrv = 33,
  kNsec = 47,
  kAny = 255,
};
inline constexpr uint16_t kClassIn = 1;
inline constexpr uint16_t kTopBit = 0x8000;  // QU in a question, cache-flush in a record

// Header flag bits.
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;
inline constexpr uint16_t kFlagTruncated = 0x0200;
inline constexpr uint16_t kOpcodeMask = 0x7800;
inline constexpr uint16_t kRcodeMask = 0x000F;

struct Question {
  Name name;
  uint16_t type = kAny;
  uint16_t qclass = kClassIn;
  bool unicast_response = false;  // the QU bit
  friend bool operator==(const Question&, const Question&) = default;
};

struct AData {
  std::array<uint8_t, 4> addr{};
  friend bool operator==(const AData&, const AData&) = default;
};
struct AaaaData {
  std::array<uint8_t, 16> addr{};
  friend bool operator==(const AaaaData&, const AaaaData&) = default;
};
struct PtrData {
  Name target;
  friend bool operator==(const PtrData&, const PtrData&) = default;
};
struct SrvData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  Name target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};
struct TxtData {
  std::vector<std::string> strings;
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
// Any other type (NSEC included): the rdata bytes as received.
struct RawData {
  std::vector<uint8_t> bytes;
  friend bool operator==(const RawData&, const RawData&) = default;
};

using RData = std::variant<AData, AaaaData, PtrData, SrvData, TxtData, RawData>;

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t rrclass = kClassIn;
  bool cache_flush = false;
  uint32_t ttl = 0;
  RData data;
  friend bool operator==(const Record&, const Record&) = default;
};

// The rdata in uncompressed wire form: what simultaneous-probe tie-breaking compares.
std::vector<uint8_t> rdata_bytes(const Record& record);

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
};

// Reads a whole message. Never reads outside `packet`; any malformed input is an error.
Result<Message> parse(std::span<const uint8_t> packet);

// Writes a message with name compression.
std::vector<uint8_t> encode(const Message& message);

}  // namespace torvex::net::discovery::dns

// The signaling messages exchanged on /ws, one JSON text frame each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace torvex::net::protocol {

// The client's optional wishes for a stream.
struct VideoRequest {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> bitrate_kbps;  // "bitrateKbps"
  std::optional<std::uint32_t> monitor;

  bool operator==(const VideoRequest&) const = default;
};

// One entry of the welcome's display list.
struct DisplayInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const DisplayInfo&) const = default;
};

// An ICE candidate, in either direction.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;            // "sdpMid"
  std::optional<std::uint16_t> sdp_mline_index;  // "sdpMlineIndex"

  bool operator==(const IceCandidate&) const = default;
};

// The longest "sdp" of an "answer" and "candidate" of an "ice" that are
// read (unescaped bytes). A longer one is refused as a reading error
// without being kept.
inline constexpr std::size_t kMaxAnswerSdpBytes = 64 * 1024;
inline constexpr std::size_t kMaxCandidateBytes = 4 * 1024;

// Client to host, tagged by "t".
struct ClientMsg {
  struct Hello {
    std::string pin;
    std::optional<std::string> client;
    std::optional<std::uint32_t> v;
    bool operator==(const Hello&) const = default;
  };
  struct Start {
    std::optional<VideoRequest> video;
    bool operator==(const Start&) const = default;
  };
  struct Answer {
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  using Ice = IceCandidate;
  struct Bye {
    bool operator==(const Bye&) const = default;
  };

  std::variant<Hello, Start, Answer, Ice, Bye> value;

  bool operator==(const ClientMsg&) const = default;

  // Reads the text of one text frame. The error's message is the text of the
  // "bad_json" reply: the description, with " at line {} column {}" for
  // faults found while reading the text.
  static Result<ClientMsg> deserialize(std::string_view text);
};

// The codes of the host's "error" messages.
enum class ErrorCode { BadJson, Unauthorized, BadPin, StartFailed };
std::string_view code_text(ErrorCode code);  // "bad_json", ...

// Host to client, tagged by "t".
struct ServerMsg {
  struct Welcome {
    std::string host_name;
    std::string session_id;
    std::uint32_t v = 1;
    std::vector<std::string> ice_servers;
    std::vector<DisplayInfo> displays;
    bool operator==(const Welcome&) const = default;
  };
  struct Offer {
    std::string sdp;
    bool operator==(const Offer&) const = default;
  };
  using Ice = IceCandidate;
  struct Error {
    ErrorCode code;
    std::string message;
    bool operator==(const Error&) const = default;
  };

  std::variant<Welcome, Offer, Ice, Error> value;

  bool operator==(const ServerMsg&) const = default;

  static ServerMsg error(ErrorCode code, std::string message) { return ServerMsg{Error{code, std::move(message)}}; }

  // The compact JSON text. Fails only for a text that is not valid UTF-8,
  // which a WebSocket text frame can not carry.
  Result<std::string> to_json() const;
};

}  // namespace torvex::net::protocol

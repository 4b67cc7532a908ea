#pragma once

// The records exchanged with the gateway: over the tunnel (one JSON object
// per WebSocket text message) and at pairing (HTTPS). Plain data; the
// encoders write the exact bytes the gateway expects (keys in table order,
// empty optional keys left out, maps in byte order of their keys, <>& and
// U+2028/U+2029 escaped) and the decoders read like Go's decoder (unknown
// keys ignored, null or missing = zero value, wrong kinds are errors).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace durev::contract {

// Largest JSON text sent or accepted on the tunnel.
inline constexpr size_t kMaxFrameBytes = 8388608;

inline constexpr int64_t kContractVersion = 1;
inline constexpr std::array<int64_t, 1> kSupportedContracts = {1};

// "durev-iziru.v<N>" for each supported contract, in list order.
std::vector<std::string> subprotocols();

// Returned (identity) when a frame is over kMaxFrameBytes: "frame acima de 8 MiB".
extern const durev::Error ErrFrameTooLarge;
// ErrFrameTooLarge when json is longer than kMaxFrameBytes, else no error.
durev::Error CheckFrameSize(std::string_view json);

// Note: inside this namespace `Error` is the wire record; failures are
// durev::Error.

// Message types.
inline constexpr std::string_view kTypeChallenge = "challenge";
inline constexpr std::string_view kTypeWelcome = "welcome";
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeCancel = "cancel";
inline constexpr std::string_view kTypeDrain = "drain";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypeHeartbeatAck = "heartbeat_ack";
inline constexpr std::string_view kTypeRotateKeyOK = "rotate_key_ok";
inline constexpr std::string_view kTypeHello = "hello";
inline constexpr std::string_view kTypeHeartbeat = "heartbeat";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypeSQLColumns = "sql_columns";
inline constexpr std::string_view kTypeSQLRows = "sql_rows";
inline constexpr std::string_view kTypeSQLEnd = "sql_end";
inline constexpr std::string_view kTypeRotateKey = "rotate_key";

inline constexpr std::string_view kKindHTTP = "http";
inline constexpr std::string_view kKindSQL = "sql";

// A raw JSON value, kept as its text (written unchanged; an empty text is
// written as null so the frame stays valid JSON).
using RawJSON = std::string;
using StringMap = std::map<std::string, std::string>;
using RawMap = std::map<std::string, RawJSON>;

struct Envelope {
  std::string type;
  std::string id;  // omit

  bool operator==(const Envelope&) const = default;
};

struct Challenge {
  std::string type{kTypeChallenge};
  std::string nonce;
  std::string serverTime;  // omit

  bool operator==(const Challenge&) const = default;
};

struct Reach {
  std::string kind;
  std::string engine;  // omit
  std::string host;
  int64_t port = 0;
  std::string database;              // omit
  std::string scheme;                // omit
  std::string pathPrefix;            // omit
  std::vector<std::string> methods;  // omit

  bool operator==(const Reach&) const = default;
};

struct Hello {
  std::string type{kTypeHello};
  std::string agentId;
  std::string signature;
  std::string agentVersion;
  std::string os;
  std::string arch;
  std::string hostname;
  std::vector<Reach> reach;  // always written, [] when empty

  bool operator==(const Hello&) const = default;
};

struct Welcome {
  std::string type{kTypeWelcome};
  int64_t contract = 0;
  std::string agentId;
  std::string name;
  int64_t heartbeatSeconds = 0;
  int64_t maxInFlight = 0;
  int64_t maxFrameBytes = 0;

  bool operator==(const Welcome&) const = default;
};

struct Heartbeat {
  std::string type{kTypeHeartbeat};
  std::string agentVersion;
  std::string sentAt;
  int64_t inFlight = 0;
  std::vector<Reach> reach;  // omit

  bool operator==(const Heartbeat&) const = default;
};

struct BulkPage {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;

  bool operator==(const BulkPage&) const = default;
};

struct HTTPCall {
  std::string method;
  std::string url;
  StringMap headers;             // omit
  std::string body;              // omit
  std::string bodyEncoding;      // omit
  int64_t maxResponseBytes = 0;  // omit
  std::optional<BulkPage> bulk;  // omit

  bool operator==(const HTTPCall&) const = default;
};

struct SQLQuery {
  std::string engine;
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string username;
  std::string password;
  std::string query;
  std::vector<RawJSON> params;  // omit; each element's text as received
  int64_t maxRows = 0;
  int64_t maxBytes = 0;
  int64_t timeoutMs = 0;

  bool operator==(const SQLQuery&) const = default;
};

struct Request {
  std::string type{kTypeRequest};
  std::string id;
  std::string kind;
  int64_t deadlineMs = 0;
  std::optional<HTTPCall> http;  // omit
  std::optional<SQLQuery> sql;   // omit

  bool operator==(const Request&) const = default;
};

struct HTTPResult {
  int64_t status = 0;
  StringMap headers;
  std::string body;
  std::string bodyEncoding;

  bool operator==(const HTTPResult&) const = default;
};

struct Response {
  std::string type{kTypeResponse};
  std::string id;
  HTTPResult http;

  bool operator==(const Response&) const = default;
};

struct Error {
  std::string type{kTypeError};
  // Always written; null only in errors decoded from a gateway.
  std::optional<std::string> id;
  std::string code;
  std::string message;
  bool retryable = false;
  RawMap detail;  // omit

  bool operator==(const Error&) const = default;
};

struct Column {
  std::string name;
  std::string type;
  std::string dbType;  // omit

  bool operator==(const Column&) const = default;
};

struct SQLColumns {
  std::string type{kTypeSQLColumns};
  std::string id;
  std::vector<Column> columns;

  bool operator==(const SQLColumns&) const = default;
};

struct SQLRows {
  std::string type{kTypeSQLRows};
  std::string id;
  std::vector<std::vector<RawJSON>> rows;

  bool operator==(const SQLRows&) const = default;
};

struct SQLEnd {
  std::string type{kTypeSQLEnd};
  std::string id;
  int64_t rowCount = 0;
  bool truncated = false;

  bool operator==(const SQLEnd&) const = default;
};

struct Drain {
  std::string type{kTypeDrain};
  int64_t reconnectAfterMs = 0;

  bool operator==(const Drain&) const = default;
};

struct RotateKey {
  std::string type{kTypeRotateKey};
  std::string id;
  std::string publicKey;
  std::string signature;

  bool operator==(const RotateKey&) const = default;
};

struct PairRequest {
  std::string code;
  std::string publicKey;
  std::string signature;
  std::string agentVersion;
  std::string os;
  std::string arch;
  std::string hostname;
  std::vector<int64_t> contracts;

  bool operator==(const PairRequest&) const = default;
};

struct PairResponse {
  std::string agentId;
  std::string name;
  std::string companyName;
  std::string tunnelUrl;
  int64_t contract = 0;

  bool operator==(const PairResponse&) const = default;
};

struct Problem {
  std::string type;
  std::string title;               // omit
  std::string detail;              // omit
  int64_t status = 0;              // omit
  std::vector<int64_t> supported;  // omit

  bool operator==(const Problem&) const = default;
};

// Appends the compact JSON text of a record to out.
void AppendJSON(std::string& out, const Envelope& v);
void AppendJSON(std::string& out, const Challenge& v);
void AppendJSON(std::string& out, const Reach& v);
void AppendJSON(std::string& out, const Hello& v);
void AppendJSON(std::string& out, const Welcome& v);
void AppendJSON(std::string& out, const Heartbeat& v);
void AppendJSON(std::string& out, const BulkPage& v);
void AppendJSON(std::string& out, const HTTPCall& v);
void AppendJSON(std::string& out, const SQLQuery& v);
void AppendJSON(std::string& out, const Request& v);
void AppendJSON(std::string& out, const HTTPResult& v);
void AppendJSON(std::string& out, const Response& v);
void AppendJSON(std::string& out, const Error& v);
void AppendJSON(std::string& out, const Column& v);
void AppendJSON(std::string& out, const SQLColumns& v);
void AppendJSON(std::string& out, const SQLRows& v);
void AppendJSON(std::string& out, const SQLEnd& v);
void AppendJSON(std::string& out, const Drain& v);
void AppendJSON(std::string& out, const RotateKey& v);
void AppendJSON(std::string& out, const PairRequest& v);
void AppendJSON(std::string& out, const PairResponse& v);
void AppendJSON(std::string& out, const Problem& v);

// The compact JSON text of a record.
template <class T>
std::string Encode(const T& v) {
  std::string out;
  AppendJSON(out, v);
  return out;
}

// The text of a record to send on the tunnel, or ErrFrameTooLarge.
template <class T>
Result<std::string> EncodeFrame(const T& v) {
  std::string out = Encode(v);
  if (auto err = CheckFrameSize(out)) return err;
  return out;
}

// Reads a record from one JSON text. Malformed JSON, a non-object, or a key
// holding the wrong kind of value is an error; unknown keys are ignored.
template <class T>
Result<T> Decode(std::string_view text);

template <>
Result<Envelope> Decode<Envelope>(std::string_view text);
template <>
Result<Challenge> Decode<Challenge>(std::string_view text);
template <>
Result<Reach> Decode<Reach>(std::string_view text);
template <>
Result<Hello> Decode<Hello>(std::string_view text);
template <>
Result<Welcome> Decode<Welcome>(std::string_view text);
template <>
Result<Heartbeat> Decode<Heartbeat>(std::string_view text);
template <>
Result<BulkPage> Decode<BulkPage>(std::string_view text);
template <>
Result<HTTPCall> Decode<HTTPCall>(std::string_view text);
template <>
Result<SQLQuery> Decode<SQLQuery>(std::string_view text);
template <>
Result<Request> Decode<Request>(std::string_view text);
template <>
Result<HTTPResult> Decode<HTTPResult>(std::string_view text);
template <>
Result<Response> Decode<Response>(std::string_view text);
template <>
Result<Error> Decode<Error>(std::string_view text);
template <>
Result<Column> Decode<Column>(std::string_view text);
template <>
Result<SQLColumns> Decode<SQLColumns>(std::string_view text);
template <>
Result<SQLRows> Decode<SQLRows>(std::string_view text);
template <>
Result<SQLEnd> Decode<SQLEnd>(std::string_view text);
template <>
Result<Drain> Decode<Drain>(std::string_view text);
template <>
Result<RotateKey> Decode<RotateKey>(std::string_view text);
template <>
Result<PairRequest> Decode<PairRequest>(std::string_view text);
template <>
Result<PairResponse> Decode<PairResponse>(std::string_view text);
template <>
Result<Problem> Decode<Problem>(std::string_view text);

// The signed texts, byte for byte.
std::string PairingText(std::string_view code, std::string_view publicKey);
std::string TunnelText(std::string_view agentId, std::string_view nonce);
std::string RotationText(std::string_view agentId, std::string_view nonce, std::string_view publicKey);

}  // namespace durev::contract

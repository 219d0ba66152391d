// Reading JSON that comes from outside the program: request bodies, standard
// input of `api`, the daemon's replies, the kernel controller's and the
// account service's replies, the pin file.
//
// Every such document is read as a stream of events (nlohmann's event
// parser), never held as a tree: memory follows what a reader keeps, not the
// size of the document, and no reader walks, copies or frees a document
// recursively. Documents nested deeper than kMaxJsonDepth are refused like any
// other syntax error, at the bracket that goes too deep.
//
// Error texts: "unexpected end of JSON input", or "invalid character 'c' at
// offset N" with the offending character quoted (valid UTF-8 whole, control
// characters escaped, a byte that begins no valid sequence as U+FFFD) and N
// the count of bytes up to and including it.
//
// ReadJsonObject reads a record from an object. Requests hold only text
// members, so a record names its members as (key, destination) pairs; a reply
// read back (the daemon's {ok, message}) also has a boolean member. The
// rules: blank input (empty or only white space) is the empty request and no
// error; a key matches a member exactly first, then without regard to ASCII
// letter case; unknown keys are ignored; null leaves a member empty. Input
// that is not valid JSON sets nothing and is an error. A member of the wrong
// type stays empty while the others are taken, and the first such mismatch is
// reported as the error, so callers that ignore decoding errors still get the
// good members.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "router/internal/platform/result.h"

namespace vexa::router::platform {

// The deepest nesting read from outside. Real documents are a few levels
// deep; this bound is what a reader that follows the nesting (the services
// list's compact form) may recurse to.
inline constexpr int kMaxJsonDepth = 512;

using JsonEvents = nlohmann::json_sax<nlohmann::json>;

// Feeds `input` to `events`. Nothing when the parse ran to its end or the
// handler stopped it (an event returned false: the handler knows why);
// otherwise the syntax error's text, a document nested too deeply included.
// `events.parse_error` is never called.
std::optional<std::string> ParseJsonEvents(std::string_view input, JsonEvents& events);

// Input pulled piece by piece: up to `n` bytes into `buf`, how many (0 at the
// end); nothing when the read failed.
using JsonPull = std::function<std::optional<size_t>(char* buf, size_t n)>;

// ParseJsonEvents of input pulled piece by piece, for a document too large
// to hold (a reply as it is read): the same outcome, but a syntax error's
// text is "invalid JSON at offset N", the text around it being gone. What
// the parser holds is the token it reads, not the document. A failed pull
// ends the parse where it stands ("invalid JSON: the read failed after N
// bytes"), however the input came in pieces: what it costs is the part of
// the token read so far, never a syntax error's text, which would quote the
// whole token.
std::optional<std::string> ParseJsonEvents(const JsonPull& pull, JsonEvents& events);

// Nothing when `input` is one valid JSON value within the nesting bound,
// otherwise the error text.
std::optional<std::string> CheckJson(std::string_view input);

// True for empty input or input of white space only.
bool BlankJson(std::string_view input);

struct JsonTextField {
  std::string_view key;
  std::string* value;     // a text member
  bool* flag = nullptr;   // or, with `value` null, a boolean member
};

// Matches `key` to a field: exact first, then without regard to ASCII case; -1 for none.
int FindJsonField(std::span<const JsonTextField> fields, std::string_view key);

Status ReadJsonObject(std::string_view input, std::string_view record, std::span<const JsonTextField> fields);

}  // namespace vexa::router::platform

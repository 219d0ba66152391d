// Command traces: a redacted text record of every traced router command, kept in
// a list that the deploy log drains; and the sensitive-diagnostics list, kept
// unredacted for the sealed support pack only. Both lists belong to the program's
// world (src/deploy/world.h): a session records into the lists it was opened
// with (src/ssh/ssh_session.h).
//
// A record is "command: ...", "status: ...", "stdout:", the output lines,
// "stderr:", its lines, "command_end", joined by line feeds. A command or line
// that holds a sensitivity marker (any letter case), or names the router's
// token or subscription URL option in a form uci prints or takes, is replaced
// whole by "<redacted_sensitive>", and so is every output block of a sensitive
// command. A quoted value that goes on over further lines is redacted with them.
//
// What a router prints is stored as one printable line per output line (the
// escapes of the developer command line, src/text/text_format.h), each at most
// kLineLimit bytes; of an output block only the first and the last
// kTraceBlockHalf bytes of lines are kept, around a line
// "<M lines, N bytes left out>". A command with line breaks (a script) is one
// "command: " line with its breaks written \n.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/ssh/command_output.h"
#include "src/ssh/guarded_list.h"

namespace vexa::deploy {

inline constexpr std::string_view kRedacted = "<redacted_sensitive>";

inline constexpr std::size_t kTraceBlockHalf = 8 * 1024;
inline constexpr std::size_t kTraceCommandLimit = 16 * 1024;

bool command_trace_text_is_sensitive(std::string_view text);

// kRedacted when `text` is sensitive, else `text` unchanged.
std::string sanitize_command_trace_text(std::string_view text);

// The redacted record of one finished command.
std::string format_command_trace(std::string_view command, const CommandOutput& output);

// The two lists of one program, shared by all its threads.
struct CommandTraces {
  GuardedList<std::string> records;                // redacted, drained by the deploy log
  GuardedList<std::string> sensitive_diagnostics;  // unredacted, for the support pack only
};

// Appends the record of a finished command to the command-trace list.
void push_command_trace(CommandTraces& traces, std::string_view command, const CommandOutput& output);

// All records, oldest first; the list is left empty.
std::vector<std::string> take_command_traces(CommandTraces& traces);
void clear_command_traces(CommandTraces& traces);

void append_sensitive_diagnostic(CommandTraces& traces, std::string text);
std::vector<std::string> copy_sensitive_diagnostics(CommandTraces& traces);
void clear_sensitive_diagnostics(CommandTraces& traces);

}  // namespace vexa::deploy

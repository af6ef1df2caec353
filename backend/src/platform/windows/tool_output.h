#pragma once

// Readers of the Windows tools' output behind net.h and process_table.h
// there: `netstat -ano -p tcp` and `tasklist /FI "PID eq <pid>" /FO CSV /NH`.
// Pure functions, built on every system (zentrova::platform_windows) so both
// forms stay tested here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentrova::platform::windows {

// The process id of the first listening row for the local port in netstat's
// connection table, 0 when there is none. A row is taken when it has at least
// five fields, the first is "TCP" in any case, the foreign address's port
// parses and is 0 (the state column is not read) and the local address's port
// parses and equals `port`; its last field, a decimal integer, is the result.
// A row whose last field does not parse is passed over. Lines of up to 65536
// bytes with their line feed are read; a longer one ends the reading.
std::int64_t ParseListeningPID(std::string_view text, std::int64_t port);

// The decimal number after the last colon of an address ("0.0.0.0:80",
// "[::]:80"); nullopt when there is no colon or no number there.
std::optional<std::int64_t> AddrPort(std::string_view address);

// The image name ("httpd.exe") in tasklist's CSV row: the first field with its
// double quotes removed. Empty when the output, trimmed, does not begin with a
// double quote (tasklist's "INFO: No tasks are running ...").
std::string ParseTasklistImage(std::string_view output);

}  // namespace zentrova::platform::windows

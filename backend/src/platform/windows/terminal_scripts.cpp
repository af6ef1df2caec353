/*
 * Builds the scripts, shell lines and argument lists that open a terminal in a site's folder with
 * its PHP, Node and cli folders in front of PATH. The four text builders first run CheckValues and
 * then write each value by the quoting rules of the language it lands in: batch, PowerShell, bash
 * or Lua. GitBashArgs and WezTermArgs wrap such a text and pass its error on, while the other
 * argument functions only place a script path or folder and check nothing themselves. Nothing here
 * starts a process, writes a file or keeps state.
 */
#include "platform/windows/terminal_scripts.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "base/gcc12_string_copies.h"
#include "base/strings.h"

namespace zentrova::platform::windows {
namespace {

bool HasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    // Without the cast, a UTF-8 byte above 0x7f would be negative where char is signed and would
    // count as a control character.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Quoting alone does not cover a line break: in a batch file it ends the command, and the rest
// would run as the next one. The error names the first bad value by its label; empty values pass.
Status CheckValues(const TerminalSite& in) {
  const std::initializer_list<std::pair<std::string_view, const std::string*>> values = {
      {"site folder", &in.site_folder},
      {"PHP folder", &in.php_folder},
      {"Node folder", &in.node_folder},
      {"cli folder", &in.cli_folder},
      {"title", &in.title},
      {"tip", &in.tip}};
  for (const auto& [what, value] : values) {
    if (HasControlCharacter(*value)) {
      return Fail(ErrorKind::kBadInput, std::string(what) + " holds a control character");
    }
  }
  return {};
}

// The folders in front of PATH, each followed by `separator`.
std::string PathFolders(const TerminalSite& in, const std::string& php, const std::string& node,
                        const std::string& cli, std::string_view separator) {
  std::string out = php + std::string(separator);
  // Without a Node folder its separator is dropped too, so no empty entry arises: C:\php and
  // C:\cli give "C:\php;C:\cli;", ready for the old PATH to follow.
  if (!in.node_folder.empty()) out += node + std::string(separator);
  out += cli + std::string(separator);
  return out;
}

// ---- Batch files: inside a batch file "%%" is one percent sign; outside
// double quotes a caret makes the next character plain text.

std::string BatchPercent(std::string_view text) {
  // For text inside double quotes, where a caret would stay as a character of its own: C:\50%off
  // becomes C:\50%%off.
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// For text after a bare echo, where an & would otherwise end the command: "A & B 5%" becomes "A ^&
// B 5%%".
std::string BatchEcho(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&' || c == '|' || c == '<' || c == '>' || c == '^') out += '^';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// ---- PowerShell: a single-quoted string expands nothing; each of the four
// characters PowerShell reads as a single quote is doubled inside it.

std::string PsString(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B: E2 80 98..9B.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // Doubles the same curly quote instead of writing a plain one, so the text reads unchanged.
      // All three bytes are consumed here: two by the step below, one by the loop.
      const std::string quote(text.substr(i, 3));
      out += quote + quote;
      i += 2;
      continue;
    }
    out += c;
  }
  return out + "'";
}

// ---- bash

bool PlainShellWord(std::string_view text) {
  // An empty text is not plain, since an unquoted empty word would vanish from the command.
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' ||
           c == '-' || c == ':' || c == '+' || c == '@' || c == ',' || c == '=';
  });
}

// `text` with the single quotes of a POSIX shell around it, a quote inside
// written as '\''.
// alias <name>='winpty <exe>': the executable one literal word when the
// alias is expanded, the whole value one literal word when it is defined.
std::string AliasLine(std::string_view name, const std::string& exe) {
  // The value is parsed twice, hence two layers of quotes: "/c/php/php.exe" needs only the outer
  // one, while "/c/Program Files/php.exe" is quoted by itself first so that its space survives the
  // expansion.
  const std::string value = "winpty " + (PlainShellWord(exe) ? exe : ShellQuote(exe));
  return "alias " + std::string(name) + "=" + ShellQuote(value) + "; ";
}

// ---- Lua: a long string [==[...]==] whose level its text cannot close.

std::string LuaLongString(std::string_view text) {
  for (size_t level = 0;; ++level) {
    const std::string equals(level, '=');
    const std::string close = "]" + equals + "]";
    // The search includes the closing bracket because the end of the text can combine with it. For
    // "C:\a]" at level 0, "]]" is already found at 4 and not at 5, so level 1 is taken:
    // "[=[C:\a]]=]". A finite text cannot hold the closing of every level, so the loop ends.
    if ((std::string(text) + close).find(close) == text.size()) {
      return "[" + equals + "[" + std::string(text) + close;
    }
  }
}

// ---- Windows Terminal reads ';' as the end of its subcommand.

std::string WtValue(std::string_view text) {
  // The folder C:\a;b becomes C:\a\;b and stays one value.
  std::string out;
  for (char c : text) {
    if (c == ';') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::string> CmdScript(const TerminalSite& in) {
  if (auto ok = CheckValues(in); !ok) return Fail(ok.error());
  // Only the folders are written between double quotes, where batch has no way to escape another
  // one, so such a folder is refused.
  for (const std::string* folder :
       {&in.site_folder, &in.php_folder, &in.node_folder, &in.cli_folder}) {
    if (folder->find('"') != std::string::npos) {
      return Fail(ErrorKind::kBadInput, "folder " + *folder + " holds a double quote");
    }
  }
  const std::string crlf = "\r\n";
  std::string out = "@echo off" + crlf;
  // The quotes enclose the whole assignment, so an & in a folder stays plain and no quote enters
  // PATH. "%PATH%" bypasses BatchPercent because it has to expand when the script runs.
  out += "set \"PATH=" +
         PathFolders(in, BatchPercent(in.php_folder), BatchPercent(in.node_folder),
                     BatchPercent(in.cli_folder), ";") +
         "%PATH%\"" + crlf;
  // Without /d, cd would not switch to a site on another drive.
  out += "cd /d \"" + BatchPercent(in.site_folder) + "\"" + crlf;
  out += "echo " + BatchEcho(in.title) + crlf;
  out += "echo " + BatchEcho(in.tip) + crlf;
  return out;
}

Result<std::string> PowerShellScript(const TerminalSite& in) {
  if (auto ok = CheckValues(in); !ok) return Fail(ok.error());
  // With this setting a failed Set-Location ends the script instead of printing an error and going
  // on to the title.
  std::string out = "$ErrorActionPreference = \"Stop\"\n";
  out += "$env:PATH = " +
         PsString(PathFolders(in, in.php_folder, in.node_folder, in.cli_folder, ";")) +
         " + $env:PATH\n";
  // -LiteralPath: the folder is not a wildcard pattern either.
  out += "Set-Location -LiteralPath " + PsString(in.site_folder) + "\n";
  out += "Write-Host " + PsString(in.title) + "\n";
  out += "Write-Host " + PsString(in.tip) + "\n";
  return out;
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
Result<std::string> GitBashLine(const TerminalSite& in) {
  if (auto ok = CheckValues(in); !ok) return Fail(ok.error());
  // PATH is split at colons in bash, so the one in "C:\php" has to go; WinToMsys makes it
  // "/c/php".
  const std::string php = WinToMsys(in.php_folder);
  const std::string node = WinToMsys(in.node_folder);
  const std::string cli = WinToMsys(in.cli_folder);
  // The folders are escaped but the final $PATH is not, so only that one expands.
  std::string out = "export PATH=\"" + ShEscape(php);
  if (!in.node_folder.empty()) out += ":" + ShEscape(node);
  out += ":" + ShEscape(cli) + ":$PATH\"; ";
  out += "hash -r; ";
  out += AliasLine("php", php + "/php.exe");
  if (!in.node_folder.empty()) out += AliasLine("node", node + "/node.exe");
  out += "cd \"" + ShEscape(WinToMsys(in.site_folder)) + "\"; ";
  out += "echo \"" + ShEscape(in.title) + "\"; ";
  out += "echo \"" + ShEscape(in.tip) + "\"; ";
  // Replaces the shell that ran this line with an interactive one, which inherits the exported
  // PATH and the current folder; without it the shell would end after the last echo.
  out += "exec bash -i";
  return out;
}
ZENTROVA_GCC12_STRING_COPIES_END

Result<std::string> WezTermSetting(const TerminalSite& in) {
  // The result is Lua source: the old PATH is read by os.getenv when WezTerm evaluates it, not
  // here, and the folder text already ends with the ";" that separates the two.
  if (auto ok = CheckValues(in); !ok) return Fail(ok.error());
  return "set_environment_variables={PATH=" +
         LuaLongString(PathFolders(in, in.php_folder, in.node_folder, in.cli_folder, ";")) +
         " .. os.getenv('PATH')}";
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::string WinToMsys(std::string_view path) {
  std::string out(path);
  std::ranges::replace(out, '\\', '/');
  // "C:\php\8.3" becomes "/c/php/8.3"; a path without a drive, such as "\\server\share", only has
  // its slashes turned.
  if (out.size() >= 2 && out[1] == ':') {
    const char drive = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
    out = "/" + std::string(1, drive) + out.substr(2);
  }
  return out;
}
ZENTROVA_GCC12_STRING_COPIES_END

std::string ShEscape(std::string_view text) {
  // Meant for text between double quotes in bash, where these four characters keep their meaning:
  // cost $5 becomes cost \$5.
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string QuoteArg(std::string_view arg) {
  // An empty argument is quoted as well, or it would disappear from the command line.
  const bool quote = arg.empty() || arg.find_first_of(" \t\"") != std::string_view::npos;
  if (!quote) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The backslashes before a quote are already in `out`; adding as many again plus one gives
      // 2n+1, so a\"b is written as a\\\"b and read back as it was.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, '\\');
  return out + "\"";
}

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    // Works for an empty first argument too, because QuoteArg turns it into two quotes and `out`
    // is no longer empty.
    if (!out.empty()) out += ' ';
    out += QuoteArg(arg);
  }
  return out;
}

// Both variable values pass through WtValue because this list is read by Windows Terminal first;
// PowerShellArgs goes without it and takes the path as it is.
std::vector<std::string> WindowsTerminalArgs(const TerminalSite& in, const std::string& ps1_path) {
  return {"new-tab",
          "--startingDirectory",
          WtValue(in.site_folder),
          "powershell.exe",
          "-NoExit",
          "-ExecutionPolicy",
          "Bypass",
          "-File",
          WtValue(ps1_path)};
}

std::vector<std::string> PowerShellArgs(const std::string& ps1_path) {
  return {"-NoExit", "-ExecutionPolicy", "Bypass", "-File", ps1_path};
}

// /K keeps the prompt open after the batch file has run, where /C would close it.
std::vector<std::string> CmdArgs(const std::string& bat_path) { return {"/K", bat_path}; }

// The whole line is one argument after -c, and -l makes the shell that runs it a login shell.
Result<std::vector<std::string>> GitBashArgs(const TerminalSite& in) {
  auto line = GitBashLine(in);
  if (!line) return Fail(line.error());
  return std::vector<std::string>{"-lc", *line};
}

Result<std::vector<std::string>> WezTermArgs(const TerminalSite& in) {
  auto setting = WezTermSetting(in);
  if (!setting) return Fail(setting.error());
  return std::vector<std::string>{"--config", *setting,      "start", "--always-new-process",
                                  "--cwd",    in.site_folder};
}

// Carries only the folder: the PATH folders, the title and the tip are not part of these
// arguments, nor of ConEmuArgs.
std::vector<std::string> AlacrittyArgs(const TerminalSite& in) {
  return {"--working-directory", in.site_folder};
}

std::vector<std::string> ConEmuArgs(const TerminalSite& in) { return {"/Dir", in.site_folder}; }

}  // namespace zentrova::platform::windows

/*
 * Turns a list of names into the new content of the hosts file. WriteBlock checks the names, gets
 * the lines from BuildBlock and passes SpliceBlock's result to the platform writer. Reading and
 * writing are separate steps without a lock here, so runs that may overlap must take turns, as
 * RunRefresh does.
 */
#include "zentrova-hosts/hosts_block.h"

#include "base/domain.h"
#include "platform/files.h"
#include "platform/hosts.h"

namespace zentrova::hosts {

std::string BuildBlock(const std::vector<std::string>& domains) {
  std::string block(kStartMarker);
  block += "\r\n";
  for (const auto& name : domains) {
    block += "127.0.0.1 " + name + " # Zentrova\r\n";
  }
  block += kEndMarker;
  block += "\r\n";
  return block;
}

std::string SpliceBlock(std::string_view text, std::string_view block) {
  size_t start = text.find(kStartMarker);
  // Without a start marker, end becomes npos too and the text takes the append path.
  size_t end = start == std::string_view::npos ? start : text.find(kEndMarker, start);
  if (end != std::string_view::npos) {
    end += kEndMarker.size();
    // The block brings its own CR LF; keeping the old break would add an empty line with each run.
    if (end < text.size() && text[end] == '\r') {
      ++end;
      if (end < text.size() && text[end] == '\n') ++end;
    } else if (end < text.size() && text[end] == '\n') {
      ++end;
    }
    std::string out(text.substr(0, start));
    out += block;
    out += text.substr(end);
    return out;
  }
  std::string out(text);
  if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += "\r\n";
  out += "\r\n";
  out += block;
  return out;
}

Status WriteBlock(const std::filesystem::path& hosts_file,
                  const std::vector<std::string>& domains) {
  // The one rule of what the file may hold, checked where the text is made:
  // a name that broke a line or held a "#" would write lines of its own.
  for (const auto& name : domains) {
    if (auto s = domain::CheckHostsName(name); !s) {
      return Fail(ErrorKind::kBadInput, "not a host name: " + s.error().message());
    }
  }
  std::string block = BuildBlock(domains);
  auto text = platform::ReadFile(hosts_file);
  if (!text) {
    // Treating another read error as a missing file would overwrite entries that could not be
    // read.
    if (text.error().kind() != ErrorKind::kNotFound) return Fail(text.error());
    return platform::WriteHostsFile(hosts_file, block);
  }
  return platform::WriteHostsFile(hosts_file, SpliceBlock(*text, block));
}

}  // namespace zentrova::hosts

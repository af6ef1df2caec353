#pragma once

// Network error texts in the form the logs and replies use ("address already
// in use"): the system's message with its first letter lower-cased.

#include <boost/system/error_code.hpp>
#include <cctype>
#include <string>

namespace zentrova::httpx {

inline std::string ErrorText(const boost::system::error_code& ec) {
  std::string msg = ec.message();
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

}  // namespace zentrova::httpx

#include "config/records.h"

#include "base/strings.h"

namespace zentrova::config {

bool FastCgiWanted(const WebServerInstance& inst) {
  return inst.php.enabled && EqualFold(inst.php.mode, "fastcgi");
}

int64_t FastCgiPort(const WebServerInstance& inst) {
  return inst.ports.http > 0 ? inst.ports.http + 1000 : 9070;
}

}  // namespace zentrova::config

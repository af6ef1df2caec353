/*
 * Builds the text of two web server main files in memory and returns it; nothing here touches the
 * disk. Apache's text comes from the shared renderer, fed with this folder's values, while nginx's
 * is put together here from fixed text and one line that depends on the platform. The two
 * functions share no state and can be called in either order.
 */
#include "webfiles/stock_files.h"

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/server_traits.h"
#include "webfiles/apache_main_file.h"

namespace zentrova::webfiles {
namespace fs = std::filesystem;

std::string StockHttpdConf(const fs::path& dir) {
  // The main file of every Apache server, with this folder's own values:
  // instances copy it and edit their copy (server root, document root,
  // Listen, logs, vhosts and PHP includes).
  const std::string root = "${SRVROOT}";
  // "${SRVROOT}" stays in the text as an Apache variable, not a C++ one; with '/' as separator the
  // document root reads ${SRVROOT}/htdocs.
  const char sep = platform::Apache().path_separator;
  return RenderApacheHttpd({.server_root = platform::NativePath(dir),
                            .logs_dir = "logs",
                            .conf_dir = "",
                            .port = "80",
                            .document_root = root + sep + "htdocs",
                            .error_log = "error.log",
                            .access_log = "access.log"},
                           platform::Apache());
}

std::string StockNginxConf() {
  std::string out =
      "# nginx configuration of this runtime folder, relative to the prefix\n"
      "# (-p): instances copy it with its companion files and edit their copy.\n";
  // An empty account name leaves the line out, since nginx refuses `user` without an argument. The
  // directive belongs to the main context, so it has to come before the events and http blocks.
  if (std::string user = platform::ServerUser(); !user.empty()) {
    out += fmt::format("user {};\n", user);
  }
  // Plain text, not a fmt format, so braces stay single. With `daemon off` nginx stays in the
  // foreground, attached to whatever started it. The logs and temp folders must exist under the
  // prefix: nginx creates only the last level of a temp path.
  out +=
      "worker_processes  1;\n"
      "daemon off;\n"
      "pid        logs/nginx.pid;\n"
      "error_log  logs/error.log;\n"
      "\n"
      "events {\n"
      "    worker_connections  1024;\n"
      "}\n"
      "\n"
      "http {\n"
      "    include       mime.types;\n"
      "    default_type  application/octet-stream;\n"
      "    access_log  logs/access.log;\n"
      "\n"
      "    client_body_temp_path temp/client_body_temp;\n"
      "    proxy_temp_path       temp/proxy_temp;\n"
      "    fastcgi_temp_path     temp/fastcgi_temp;\n"
      "    uwsgi_temp_path       temp/uwsgi_temp;\n"
      "    scgi_temp_path        temp/scgi_temp;\n"
      "\n"
      "    sendfile        on;\n"
      "    keepalive_timeout  65;\n"
      "\n"
      "    server {\n"
      "        listen       80;\n"
      "        server_name  localhost;\n"
      "\n"
      "        location / {\n"
      "            root   html;\n"
      "            index  index.html index.htm;\n"
      "        }\n"
      "\n"
      "        error_page   500 502 503 504  /50x.html;\n"
      "        location = /50x.html {\n"
      "            root   html;\n"
      "        }\n"
      "\n"
      "        #location ~ \\.php$ {\n"
      "        #    root           html;\n"
      "        #    fastcgi_pass   127.0.0.1:9000;\n"
      "        #    fastcgi_index  index.php;\n"
      "        #    fastcgi_param  SCRIPT_FILENAME  $document_root$fastcgi_script_name;\n"
      "        #    include        fastcgi_params;\n"
      "        #}\n"
      "    }\n"
      "}\n";
  return out;
}

}  // namespace zentrova::webfiles

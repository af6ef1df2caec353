#pragma once

// The main files of a runtime folder, written by the installation when it
// lays the folder out: the instances made from the runtime copy them and
// edit their copy (server root, document root, Listen, logs, vhosts and PHP
// includes).

#include <filesystem>
#include <string>

namespace zentrova::webfiles {

// Apache's httpd.conf for the runtime folder at `dir` (RenderApacheHttpd with
// this folder's values).
std::string StockHttpdConf(const std::filesystem::path& dir);

// nginx's nginx.conf, relative to the prefix (-p).
std::string StockNginxConf();

}  // namespace zentrova::webfiles

/*
 * Passes the caller's text and document straight to the record codec.
 */
#include "config/yaml_read.h"

#include "config/yaml_codec.h"

namespace zentrova::config {

Status DecodeYaml(std::string_view text, Config& doc) { return DecodeYamlRecord(text, doc); }

}  // namespace zentrova::config

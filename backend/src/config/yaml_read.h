#pragma once

// The reader of the configuration file.

#include <string_view>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::config {

// Decodes YAML text over `doc`, key by key:
//   - a key the text lacks leaves its field as it was; unknown keys are
//     ignored; keys are matched exactly, case included;
//   - a list in the text replaces the old list with freshly decoded items
//     (null items are dropped); a null value empties a list and leaves texts,
//     numbers, booleans and records as they were;
//   - any scalar, quoted or plain, goes into a text field as written;
//     integer fields take plain integers (0x, 0o, 0b and leading-0 octal forms,
//     underscores ignored) and plain floats, cut to their whole part; boolean
//     fields take true/false in three case forms and the YAML 1.1 words
//     (yes/no/on/off/y/n);
//   - an empty text is an empty document.
// A value of the wrong kind is an error in the form of Go's yaml.v3:
//   "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `abc` into int64"
// with one line per fault; a syntax error reads "yaml: line N: <message>".
// On error `doc` may be partly changed. Safe from any thread.
Status DecodeYaml(std::string_view text, Config& doc);

}  // namespace zentrova::config

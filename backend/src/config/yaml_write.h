#pragma once

// The writer of the configuration file's exact form:
//
//   - block style, four spaces per level; a nested record under its key at +4;
//   - list items four spaces deeper than their key, as "- "; the keys of a
//     record item aligned two columns after the dash;
//   - keys in record order, empty optional keys left out; an always-written
//     empty list as [], a record with nothing to write as {};
//   - booleans true/false, integers in decimal;
//   - texts plain where YAML allows, else double-quoted (see YamlText).
//
// Reading the output back gives the same document, apart from invalid UTF-8,
// which is written as U+FFFD. Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "config/records.h"

namespace zentrova::config {

std::string EncodeYaml(const Config& doc);

// One text as a YAML scalar. Double-quoted when written plain it would be
// empty, read as another type by a YAML 1.1 or 1.2 reader, begin or end with
// white space, begin with an indicator (# , [ ] { } & * ! | > ' " % @ `
// always; - ? : when alone or followed by a blank; "---" or "..."), hold ": "
// or " #", end with ":", or hold a control character, line break, tab, DEL,
// C1 control, U+2028/U+2029, U+FEFF or U+FFFE/U+FFFF. Quoted texts escape
// \\ \" \0 \a \b \t \n \v \f \r \e, other ASCII controls as \xNN and the
// other characters listed as \uNNNN; everything else is written as is.
std::string YamlText(std::string_view text);

}  // namespace zentrova::config

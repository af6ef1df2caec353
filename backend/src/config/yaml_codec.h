#pragma once

// The YAML codec behind the configuration file, generic over the record
// tables of config/schema.h: other state files whose records have a Schema
// (binaries.yaml) are read and written with exactly the same rules. See
// config/yaml_read.h and config/yaml_write.h for the rules themselves.

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "config/schema.h"
#include "config/yaml_scalar.h"
#include "config/yaml_write.h"

namespace zentrova::config {
namespace yaml_detail {

inline constexpr std::string_view kStrTag = "!!str";

// yaml-cpp marks plain scalars "?", quoted ones "!"; explicit tags come in
// their long form.
inline bool IsQuoted(const YAML::Node& n) { return n.Tag() == "!"; }
inline bool IsPlain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

inline std::string ScalarTag(const YAML::Node& n) {
  if (IsQuoted(n)) return std::string(kStrTag);
  if (IsPlain(n)) return std::string(ShortTag(ResolvePlainScalar(n.Scalar()).kind));
  constexpr std::string_view kLong = "tag:yaml.org,2002:";
  if (n.Tag().starts_with(kLong)) return "!!" + n.Tag().substr(kLong.size());
  return n.Tag();
}

// The scalar as a plain one would resolve; an explicit !!str tag makes it a
// text like quoting does.
inline ResolvedScalar Resolve(const YAML::Node& n) {
  if (IsQuoted(n) || ScalarTag(n) == kStrTag) return {};
  return ResolvePlainScalar(n.Scalar());
}

// YAML 1.1 booleans that yaml.v3 still accepts into a boolean field.
inline bool OldBool(std::string_view s, bool& value) {
  for (std::string_view w : {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == w) return value = true, true;
  }
  for (std::string_view w : {"n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == w) return value = false, true;
  }
  return false;
}

class Decoder {
 public:
  const std::vector<std::string>& errors() const { return errors_; }

  // Each Into returns false when it stored nothing (a null or a fault), which
  // drops a list item as yaml.v3 does.
  bool Into(const YAML::Node& n, std::string& out) {
    if (IsNull(n)) return false;
    if (!n.IsScalar()) return KindError(n, "string");
    out = n.Scalar();
    return true;
  }

  bool Into(const YAML::Node& n, bool& out) {
    if (IsNull(n)) return false;
    if (!n.IsScalar()) return KindError(n, "bool");
    ResolvedScalar r = Resolve(n);
    if (r.kind == ScalarKind::kBool) {
      out = r.boolean;
      return true;
    }
    if (r.kind == ScalarKind::kText && OldBool(n.Scalar(), out)) return true;
    return KindError(n, "bool");
  }

  bool Into(const YAML::Node& n, int64_t& out) {
    if (IsNull(n)) return false;
    if (!n.IsScalar()) return KindError(n, "int64");
    ResolvedScalar r = Resolve(n);
    if (r.kind == ScalarKind::kInt) {
      out = r.integer;
      return true;
    }
    // yaml.v3 stores a float in an integer field by its whole part.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (r.kind == ScalarKind::kFloat && std::isfinite(r.floating) && r.floating >= -kLimit &&
        r.floating < kLimit) {
      out = static_cast<int64_t>(r.floating);
      return true;
    }
    return KindError(n, "int64");
  }

  template <class T>
  bool Into(const YAML::Node& n, std::vector<T>& out) {
    if (IsNull(n)) {
      out.clear();
      return false;
    }
    if (!n.IsSequence()) return KindError(n, TypeName<std::vector<T>>());
    std::vector<T> items;
    items.reserve(n.size());
    for (const auto& item : n) {
      T value{};
      if (Into(item, value)) items.push_back(std::move(value));
    }
    out = std::move(items);
    return true;
  }

  template <Record R>
  bool Into(const YAML::Node& n, R& out) {
    if (IsNull(n)) return false;
    if (!n.IsMap()) return KindError(n, TypeName<R>());
    if (HasDuplicateKeys(n)) return false;
    for (const auto& pair : n) {
      std::string key;
      Into(pair.first, key);
      ForEachField<R>([&](const auto& field) {
        if (field.emit != Emit::kJsonOnly && field.key == key) Into(pair.second, out.*field.member);
      });
    }
    return true;
  }

 private:
  static int Line(const YAML::Node& n) { return n.Mark().line + 1; }

  static bool IsNull(const YAML::Node& n) {
    if (!n.IsDefined() || n.IsNull()) return true;
    return n.IsScalar() && IsPlain(n) && ResolvePlainScalar(n.Scalar()).kind == ScalarKind::kNull;
  }

  bool KindError(const YAML::Node& n, const std::string& type) {
    std::string what;
    if (n.IsSequence()) {
      what = "!!seq";
    } else if (n.IsMap()) {
      what = "!!map";
    } else {
      std::string value = n.Scalar();
      if (value.size() > 10) value = value.substr(0, 7) + "...";
      what = ScalarTag(n) + " `" + value + "`";
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {} into {}", Line(n), what, type));
    return false;
  }

  bool HasDuplicateKeys(const YAML::Node& map) {
    std::vector<YAML::Node> keys;
    for (const auto& pair : map) keys.push_back(pair.first);
    size_t before = errors_.size();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].IsScalar()) continue;
      for (size_t j = i + 1; j < keys.size(); ++j) {
        if (keys[j].IsScalar() && keys[j].Scalar() == keys[i].Scalar()) {
          errors_.push_back(fmt::format("line {}: mapping key {} already defined at line {}",
                                        Line(keys[j]), text::Quote(keys[j].Scalar()),
                                        Line(keys[i])));
        }
      }
    }
    return errors_.size() > before;
  }

  std::vector<std::string> errors_;
};

class Writer {
 public:
  std::string Take() { return std::move(out_); }

  // Writes the keys of a record, the first one after `first_prefix` (the
  // indentation, or the list item's dash) and the others at `indent`.
  template <Record R>
  void Keys(const R& rec, int indent, const std::string& first_prefix) {
    bool first = true;
    ForEachField<R>([&](const auto& field) {
      const auto& value = rec.*field.member;
      if (field.emit == Emit::kJsonOnly) return;
      if (field.emit == Emit::kOmitEmpty && IsEmpty(value)) return;
      out_ += first ? first_prefix : std::string(indent, ' ');
      first = false;
      out_ += field.key;
      out_ += ':';
      Value(value, indent);
    });
  }

 private:
  template <class T>
  static bool WritesNoKeys(const T& rec) {
    bool none = true;
    ForEachField<T>([&](const auto& field) {
      if (field.emit == Emit::kAlways) none = false;
      if (field.emit == Emit::kOmitEmpty && !IsEmpty(rec.*field.member)) none = false;
    });
    return none;
  }

  // The value of a key written at column `key_col`, from just after its colon
  // to the end of its last line.
  void Value(const std::string& v, int) { out_ += ' ' + YamlText(v) + '\n'; }
  void Value(bool v, int) { out_ += v ? " true\n" : " false\n"; }
  void Value(int64_t v, int) { out_ += ' ' + std::to_string(v) + '\n'; }

  template <class T>
  void Value(const std::vector<T>& list, int key_col) {
    if (list.empty()) {
      out_ += " []\n";
      return;
    }
    out_ += '\n';
    std::string dash = std::string(key_col + 4, ' ') + "- ";
    for (const auto& item : list) {
      if constexpr (Record<T>) {
        if (WritesNoKeys(item)) {
          out_ += dash + "{}\n";
        } else {
          Keys(item, key_col + 6, dash);
        }
      } else {
        out_ += dash + YamlText(item) + '\n';
      }
    }
  }

  template <Record R>
  void Value(const R& rec, int key_col) {
    if (WritesNoKeys(rec)) {
      out_ += " {}\n";
      return;
    }
    out_ += '\n';
    Keys(rec, key_col + 4, std::string(key_col + 4, ' '));
  }

  std::string out_;
};

}  // namespace yaml_detail

// Decodes YAML text over `doc` (the rules of DecodeYaml). Safe from any thread.
template <Record R>
Status DecodeYamlRecord(std::string_view text, R& doc) {
  yaml_detail::Decoder decoder;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    decoder.Into(root, doc);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(ErrorKind::kInternal, "yaml: " + e.msg);
    return Fail(ErrorKind::kInternal, fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kInternal, std::string("yaml: ") + e.what());
  }
  if (!decoder.errors().empty()) {
    std::string message = "yaml: unmarshal errors:";
    for (const auto& e : decoder.errors()) message += "\n  " + e;
    return Fail(ErrorKind::kInternal, message);
  }
  return {};
}

// The record in the file form of EncodeYaml; a record with nothing to write
// is "{}".
template <Record R>
std::string EncodeYamlRecord(const R& doc) {
  yaml_detail::Writer w;
  w.Keys(doc, 0, "");
  std::string out = w.Take();
  return out.empty() ? "{}\n" : out;
}

}  // namespace zentrova::config

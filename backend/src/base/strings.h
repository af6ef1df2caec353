#pragma once

// Small text helpers shared by every package.

#include <string>
#include <string_view>
#include <vector>

namespace zentrova {

// White space as Go's unicode.IsSpace sees it for ASCII: " \t\n\v\f\r".
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool StartsWithFold(std::string_view s, std::string_view prefix);
std::vector<std::string> Split(std::string_view s, char sep);
// The parts with `sep` between them (Split's inverse).
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Splits at runs of white space, dropping empty fields (Go's strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);

// Compares without an early exit, so the time taken does not tell how much of
// a secret matched. Lengths are not secret.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// & ' < > " as &amp; &#39; &lt; &gt; &#34;: text for HTML, in an element
// or an attribute's quoted value.
std::string EscapeHTML(std::string_view text);

// `text` with the single quotes of a POSIX shell around it, a quote inside
// written as '\\''.
std::string ShellQuote(std::string_view text);

}  // namespace zentrova

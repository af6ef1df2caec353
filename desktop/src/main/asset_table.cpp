/*
 * Serves files embedded as Brotli data: the request path is reduced to a table key, the matching
 * row is decompressed into a new string, and its stored MIME type goes with it. A missing row and
 * one that does not decompress both give none. MimeTypeFor stands apart from the lookup and goes
 * by a file name's extension.
 */
#include "main/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace zentrova::desktop {

std::optional<std::string> Decompress(const unsigned char* data, size_t size, size_t raw_size) {
  std::string out(raw_size, '\0');
  // Goes in as the buffer's capacity and comes out as the bytes written, so a result shorter than
  // `raw_size` is refused too.
  size_t decoded = raw_size;
  if (BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != raw_size) {
    return std::nullopt;
  }
  return out;
}

std::optional<AssetContent> LookupAsset(std::span<const EmbeddedAsset> table,
                                        std::string_view request_path) {
  // /app.js?v=2 becomes /app.js; without a ? or # the search gives npos and substr keeps the whole
  // path.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const EmbeddedAsset& a) { return a.path == path; });
  if (it == table.end()) return std::nullopt;
  auto bytes = Decompress(it->data, it->size, it->raw_size);
  if (!bytes) return std::nullopt;
  return AssetContent{std::string(it->mime), std::move(*bytes)};
}

std::string_view MimeTypeFor(std::string_view file_name) {
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  std::string lower(file_name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& t : kTypes) {
    // The dot is part of each extension, so app.mjs does not match .js.
    if (lower.size() >= t.ext.size() && lower.ends_with(t.ext)) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace zentrova::desktop

#pragma once

// The web UI compiled into the program: a table from absolute page path
// ("/index.html", "/assets/app-1a2b.js") to the file's Brotli-compressed
// bytes and MIME type, generated at build time from the built UI folder
// (tools/embed_assets.cpp). Lookups are by exact path.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zentrova::desktop {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html"
  std::string_view mime;  // "text/html; charset=utf-8"
  const unsigned char* data;
  size_t size;      // compressed
  size_t raw_size;  // after decompression
};

// The generated table of this program.
std::span<const EmbeddedAsset> UiAssets();

struct AssetContent {
  std::string mime;
  std::string bytes;
};

// The file for a request path: "/" and "" mean "/index.html"; a query or
// fragment is not part of the path. None when the table has no such path or
// its bytes do not decompress to the recorded size.
std::optional<AssetContent> LookupAsset(std::span<const EmbeddedAsset> table,
                                        std::string_view request_path);

// Brotli-decompresses `size` bytes expected to give `raw_size` bytes.
std::optional<std::string> Decompress(const unsigned char* data, size_t size, size_t raw_size);

// The MIME type served for a file name, by its extension.
std::string_view MimeTypeFor(std::string_view file_name);

}  // namespace zentrova::desktop

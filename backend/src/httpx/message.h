#pragma once

// The request and reply of one API exchange. Handlers fill a Response; the
// server sends it whole once the handler returns, so a handler can decide its
// status after it has built its body.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zentrova::httpx {

// Header fields in arrival order; names compared without regard to case.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many fields of that name there are.
  size_t Count(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent, case kept ("POST", "OPTIONS")
  std::string target;  // as sent: path and query
  std::string path;    // the target's path as sent, percent-escapes kept
  std::string query;   // the raw text after '?'
  Headers headers;
  std::string body;
  // The account (uid) that owns the client's socket, as the server found it
  // for the connection; nullopt when it could not (a client that closed its
  // socket) and for requests made in process without a connection.
  std::optional<unsigned> client_account;

  // The value of a query parameter by its exact name, "" when absent.
  std::string QueryParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

using Handler = std::function<void(const Request&, Response&)>;

}  // namespace zentrova::httpx

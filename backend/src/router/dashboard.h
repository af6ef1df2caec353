#pragma once

// What the router answers itself on the machine's own names: the dashboard
// page, a self-contained dark HTML page listing the routed sites and the mail
// catchers, and the two data endpoints with the model behind it as JSON.
//
// Every function is pure: it renders from the model copy it is given and
// takes no lock, so any thread may call it at any time.

#include <string>
#include <string_view>
#include <vector>

#include "router/proxy.h"
#include "router/route_table.h"

namespace zentrova::router {

// The model's JSON form: keys in the model's order, empty lists as null,
// lanIP, lanURL and mailServerId left out when empty; one compact line with
// "<", ">" and "&" inside strings as \u003c, \u003e and \u0026, then a line
// feed.
std::string IndexJSON(const IndexModel& index);

// /__zentrova/index.json and /__zentrova/status.json: GET gives 200 with
// IndexJSON, HEAD 200 without a body, both with Content-Type
// "application/json; charset=utf-8", Cache-Control "no-store" and
// X-Zentrova-Endpoint "localhost-data"; any other method 405
// "method not allowed\n" as plain text.
LocalResponse ServeZentrovaData(std::string_view method, const IndexModel& index);

// The dashboard page, 200 "text/html; charset=utf-8", whatever the method.
// Every configuration value on it is escaped (EscapeHTML). With more than 8
// sites it has a search row, with more than 4 the script behind it.
LocalResponse ServeIndex(const IndexModel& index);

// The page's mail section; "" for an empty list.
std::string MailServersSectionHTML(const std::vector<IndexMailServer>& mail_servers);

// The trimmed value when it is "#" and exactly 3 or 6 hexadecimal digits,
// else "".
std::string SanitizeHexColor(std::string_view color);

// "#000000" for a colour brighter than 125 of 255 (weights 299, 587, 114 per
// mille for red, green, blue; "#" optional, 3 digits widened), else
// "#ffffff", also for anything that is no such colour.
std::string ContrastTextColor(std::string_view color);

}  // namespace zentrova::router

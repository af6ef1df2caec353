#pragma once

// The privacy settings of usage snapshots:
//  - /v1/analytics/settings: GET the settings ({"enabled","longTermEnabled",
//    "noticePending"}); POST {"enabled"?, "longTermEnabled"?} to change them
//    (absent or null leaves a value as it is; switching long-term on makes an
//    install id when there is none, switching it off erases it); any other
//    method 405 "method not allowed";
//  - GET /v1/analytics/preview: {"enabled","endpoint","payload"}, the record
//    a snapshot would carry now (also while sending is off); 405 "method not
//    allowed" for any other method;
//  - POST /v1/analytics/notice-seen: the notice acknowledged; the settings;
//    405 "use POST" for any other method.
// Failures: 400 "invalid JSON body: <reason>", 500 "failed to read analytics
// settings: <error>" or "failed to write analytics settings: <error>".

#include "config/store.h"
#include "httpx/frame.h"
#include "serverctl/registry.h"

namespace zentrova::analytics {

// `config` and `engines` (the preview's sections) must outlive the routes.
void Register(httpx::Mux& mux, const config::Store& config, const serverctl::Registry& engines);

}  // namespace zentrova::analytics

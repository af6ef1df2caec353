#pragma once

// The local certificate authority's names, shared by the router, which
// creates it, and the hosts helper, which adds it to the machine's trusted
// roots and must trust nothing else.

namespace zentrova::local_ca {

// The authority's certificate under the root folder.
inline constexpr char kCAFolder[] = "certs/ca";
inline constexpr char kCACertFile[] = "zentrova-root-ca.pem";

// Its subject: O and CN.
inline constexpr char kOrganization[] = "Zentrova";
inline constexpr char kCACommonName[] = "Zentrova Local Root CA";

}  // namespace zentrova::local_ca

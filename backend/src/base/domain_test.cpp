/*
 * Runs one table of names through CheckSiteDomain and CheckHostsName and compares the exact reason
 * each gives, with an empty string standing for acceptance. A row where the two columns differ
 * shows a rule that only the hosts file adds, such as refusing patterns, "_" and single labels.
 * Rows with the same reason twice show that the site rules hold for hosts names as well.
 */
#include "base/domain.h"

#include <gtest/gtest.h>

#include <string>

namespace zentrova::domain {
namespace {

TEST(DomainTest, SiteAndHostsRules) {
  const std::string label63(63, 'a');
  // Three labels of 63, their three dots and a last label of 61 make 189 + 3 + 61 = 253, the
  // longest name accepted. Adding one "b" gives 254 while the last label is still only 62 long, so
  // that row can fail on total length alone.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string chars = R"(only letters, digits, ".", "-", "_" and "*" are allowed)";
  struct Case {
    std::string name;
    std::string site;   // CheckSiteDomain's reason, "" when accepted
    std::string hosts;  // CheckHostsName's
  } cases[] = {
      {"Shop-1.example.test", "", ""},
      {label63 + ".test", "", ""},
      {name253, "", ""},
      {"*.my_site.test", "", "a pattern, which the hosts file cannot hold"},
      {"my_site.test", "", R"("_" is not allowed in a host name)"},
      {"localhost", "", "a single label; two or more needed"},
      {"a..test", "", "an empty label"},
      {"a.test.", "", "an empty label"},
      {"-a.test", "", R"(a label begins or ends with "-")"},
      {"a-.test", "", R"(a label begins or ends with "-")"},
      {"a.-test", "", R"(a label begins or ends with "-")"},
      {"a.test-", "", R"(a label begins or ends with "-")"},
      {"a.-.test", "", R"(a label begins or ends with "-")"},
      {"a--b.x-y.test", "", ""},
      {"1password.test", "", ""},
      {"", "empty", "empty"},
      {"a b.test", chars, chars},
      {"a.test\nb", chars, chars},
      {"a.test#x", chars, chars},
      {"a.test;", chars, chars},
      {"m\xC3\xBCnchen.test", chars, chars},
      {"[::1]", chars, chars},
      {label63 + "a.test", "a label is longer than 63 characters",
       "a label is longer than 63 characters"},
      {name253 + "b", "longer than 253 characters", "longer than 253 characters"},
      {"127.0.0.1", "an IP address, not a name", "an IP address, not a name"},
      {"127.1", "an IP address, not a name", "an IP address, not a name"},
      {"2130706433", "an IP address, not a name", "an IP address, not a name"},
      {"0x7f.0.0.1", "an IP address, not a name", "an IP address, not a name"},
      {"a.0X7F", "an IP address, not a name", "an IP address, not a name"},
      {"127.0.0.1.", "an IP address, not a name", "an IP address, not a name"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    auto site = CheckSiteDomain(c.name);
    EXPECT_EQ(site ? "" : site.error().message(), c.site);
    if (!site) {
      EXPECT_EQ(site.error().kind(), ErrorKind::kBadInput);
    }
    auto hosts = CheckHostsName(c.name);
    EXPECT_EQ(hosts ? "" : hosts.error().message(), c.hosts);
  }
}

}  // namespace
}  // namespace zentrova::domain

/*
 * Checks the rendered main file in two forms: a Windows one by its length and chosen fragments, a
 * Linux one against a complete golden file. Both build the traits by hand, so the results do not
 * depend on the system running the tests.
 */
#include "webfiles/apache_main_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/test_support.h"

namespace zentrova::webfiles {
namespace {
namespace fs = std::filesystem;

std::string Golden(const std::string& name) {
  return testing::ReadText(fs::path(ZENTROVA_WEBFILES_TESTDATA) / name);
}

TEST(ApacheHttpdTest, WindowsFormKeepsItsFixedText) {
  platform::ApacheTraits windows;
  windows.mpm = {"mpm_winnt_module", "modules/mod_mpm_winnt.so"};
  windows.path_separator = '\\';
  // The "%s" and "%d" values are plain text to the renderer and must come out unchanged.
  std::string text = RenderApacheHttpd({"%s", "%s", "%s", "%d"}, windows);
  // A change in the length of the fixed text fails here, so the count has to be updated along with
  // the template.
  EXPECT_EQ(text.size(), 2366u) << text;
  EXPECT_TRUE(text.starts_with(
      "\n# Zentrova Apache Instance Config (generated)\nDefine SRVROOT \"%s\"\nServerRoot "
      "\"${SRVROOT}\"\n"));
  EXPECT_NE(text.find("LoadModule log_config_module modules/mod_log_config.so\n"),
            std::string::npos);
  EXPECT_TRUE(
      text.ends_with("# Include per-site vhosts managed by Zentrova\nIncludeOptional "
                     "\"%s\\sites-enabled\\*.conf\"\n"));
}

TEST(ApacheHttpdTest, LinuxForm) {
  platform::ApacheTraits linux_traits;
  linux_traits.mpm = {"mpm_prefork_module", "modules/mod_mpm_prefork.so"};
  // Being built in, this module must have no LoadModule line in the golden file.
  linux_traits.builtin_modules = {"log_config_module"};
  linux_traits.required_modules = {{"authz_core_module", "modules/mod_authz_core.so"}};
  linux_traits.runtime_dir_in_logs = true;
  linux_traits.types_config = "conf/mime.types";
  linux_traits.user = linux_traits.group = "www-data";
  const std::string text =
      RenderApacheHttpd({"/r/bin/apache", "/r/i/logs", "/r/i/conf", "8080"}, linux_traits);
  EXPECT_EQ(text, Golden("httpd_linux.conf"));
}

}  // namespace
}  // namespace zentrova::webfiles

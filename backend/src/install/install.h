#pragma once

// The installation of a root folder from the system's packages: a runtime
// folder in bin/ for each runtime the system provides (Apache, nginx, PHP,
// MariaDB, Redis, Memcached, Node.js, the mail catcher: maildev from npm
// behind its launcher), named with its real version so
// detection finds it as it is, tools/ (phpMyAdmin 5 in phpmyadmin5, the PHP
// runtime it runs on in phpmyadmin-runtime, the CA bundle cacert.pem), the
// runtime registry (binaries.yaml) recording the runtimes of bin/, and,
// when the root has no Zentrova.yaml yet, the first-run setup written at the
// root, which makes the folder the root folder of the agent in <root>/agent.
//
// Running it again changes nothing: what exists is kept (a runtime folder's
// links and files, php.ini, the stock configuration files), the registry
// keeps its records, and the configuration, instances, sites and databases
// are never touched. Not thread-safe: one installation per root at a time.
//
// What a runtime folder holds is known here only (the real-server test kit
// lays its folders out with the same LayOutRuntime): the system's programs
// and module folders as links, its data files (mime.types, nginx's
// companions, the php.ini samples) as copies. Node.js is the first `node` on
// PATH with npm, npx and corepack beside it. No mail catcher is packaged in
// Debian: the mail runtime folder links maildev's launcher (installed with
// maildev by scripts/setup-deps.sh into platform::MaildevFolder()) as
// `mailpit`, which detection takes for the Mailpit program, and the machine's
// node as `mailpit-node`, the running catcher's process name; the launcher
// maps the mail engine's --smtp, --listen and --db-file to maildev's options.
// phpmyadmin5 mirrors Debian's /usr/share/phpmyadmin as links, with real
// folders on the way to the files that must be its own: the entry scripts
// (PHP takes ROOT_PATH from their resolved path) and
// libraries/vendor_config.php, rewritten to name the folder's config.inc.php
// and the root's conf/phpmyadmin/tmp/ instead of Debian's /etc and /var.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/server_traits.h"
#include "platform/session.h"
#include "platform/system_runtimes.h"

namespace zentrova::install {

// The name of the runtime's folder in bin/: its prefix and the version its
// program reports ("apache-2.4.62"). Fails when the program gives none.
Result<std::string> RuntimeFolderName(const platform::SystemRuntime& runtime);

// Lays out (or completes) one runtime folder at `dir`: the system's files
// (links and copies, kept when present), the folders its server writes
// (logs, and temp for nginx), and what the system does not ship in the
// stock form: Apache's conf/httpd.conf and htdocs/, nginx's conf/nginx.conf
// and html/, PHP's php.ini (runtimes::EnsurePHPIniExistsUnder with the
// root two levels up: php.ini-development with the product's section and
// extensions). Folders get mode 0755, files 0644. A file of the system that
// is missing is an error.
Status LayOutRuntime(const platform::SystemRuntime& runtime, const std::filesystem::path& dir);
// The runtime's files alone (links or copies), without the stock files the
// engine's own folder layout adds (phpMyAdmin's PHP keeps its php.ini in the
// root's conf/phpmyadmin).
Status LayOutRuntimeFiles(const platform::SystemRuntime& runtime, const std::filesystem::path& dir);

// Places a program file: `source` becomes `target` (0755, owned by this
// process), replaced by rename when its content differs, so a running copy
// keeps its own file; a `target` of the same content is left as it is.
Status PlaceProgram(const std::filesystem::path& source, const std::filesystem::path& target);

// Places the command-line shim: `zova` from `program_dir`, when it is there,
// becomes <root>/cli/zova (PlaceProgram). Nothing happens without a `zova`
// in `program_dir`. Errors read "cli: <reason>".
Status InstallCli(const std::filesystem::path& root, const std::filesystem::path& program_dir);

// The programs an installation runs from <root>/agent, by file name: the
// agent (it finds its root folder from its own place), the hosts helper it
// runs after site changes, the program the web servers' PHP sends mail
// through, and the desktop program.
std::vector<std::filesystem::path> AgentFolderPrograms();

// Places the programs `program_dir` holds: the shim (InstallCli) and each of
// AgentFolderPrograms() as <root>/agent/<name> (PlaceProgram); one that is
// not there is left out, what stands in the root for it is kept. Errors read
// "cli: <reason>" or "agent: <reason>".
Status InstallPrograms(const std::filesystem::path& root, const std::filesystem::path& program_dir);

// Adds the system account `service` runs as (platform::ServiceUser) when
// this process is root and the account does not exist yet, as Debian's
// packages add theirs: `useradd --system --user-group --no-create-home
// --home-dir /nonexistent --shell /usr/sbin/nologin <name>`. Nothing when
// not root or when the account exists (also one another process added
// meanwhile). Errors read "add account <name>: ...".
Status EnsureServiceAccount(platform::ServiceAccount service);

// Installs every runtime into <root>/bin, records them in
// <root>/binaries.yaml (under the registry lock, with the registry's rules:
// records kept, new folders added, ids made unique), places the programs of
// `program_dir` (InstallPrograms: the installer passes the folder its
// --programs option names, else its own, where the build links the agent,
// the hosts helper and the desktop program and copies `zova`), adds
// phpMyAdmin's own account (EnsureServiceAccount) and, when
// <root>/Zentrova.yaml does not exist, writes the first-run setup there.
// Errors name the step: "lay out <folder>: ...", "write binaries.yaml: ...",
// "cli: ...", "agent: ...", "add account <name>: ...", "first run: ...".
Status InstallRoot(const std::filesystem::path& root, const std::filesystem::path& program_dir);

}  // namespace zentrova::install

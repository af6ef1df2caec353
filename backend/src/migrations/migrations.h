#pragma once

// One-shot start-up migrations: releases change files that earlier releases
// wrote, and each such change runs once per installation. The agent calls
// RunAll right after the configuration is loaded and its log is open, before
// any server or listener is started.
//
// A step is remembered by its marker file, <root>/conf/migration-<name>-
// <version>.done (the four bytes "done", mode 0644): only the marker's
// existence is looked at. A failed step writes no marker, so it runs again at
// the next start; it never stops the steps after it. Everything is reported
// through the log; nothing is returned.
//
// Thread safety: meant for start-up, when nothing else touches the files the
// steps edit; the functions themselves keep no state.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::migrations {

// One migration: its name, the release that brought it, and the work.
struct Step {
  std::string name;
  std::string version;
  std::function<Status()> run;
};

// The steps of this release in their fixed order, the ones that edit server
// files working on `doc` (which must outlive the returned steps), the
// certificate step on the root folder `root`:
// site-logs 1.2.0, lan-close 1.2.2, https-forwarding 1.6.2,
// mysql-perf-tuning 1.6.4, apache-access-compat 1.6.5, apache-main-file
// 1.8.3, database-security 1.8.4, servers-loopback 1.8.4, https-forwarding
// 1.8.5, apache-main-file 1.8.5,
// backfill-binary-flags 1.6.4,
// localhost-cert-ip-sans 1.7.2.
std::vector<Step> Steps(const std::filesystem::path& root, const config::Config& doc);

// Runs Steps(root, doc) through RunOnce under the root folder `root`, in
// order.
void RunAll(const std::filesystem::path& root, const config::Config& doc);

// <root>/conf/migration-<name>-<version>.done
std::filesystem::path MarkerPath(const std::filesystem::path& root, std::string_view name,
                                 std::string_view version);

// Runs the step unless its marker under `root` exists. A marker that cannot
// be looked up (any error but a missing file) skips the step with
// "warn: <name> migration skipped: cannot check its marker: <error>". A
// failing step logs "<name> migration failed: <error>" and writes no marker;
// a successful one gets its marker (the conf folder made 0755 when missing)
// and logs "<name> migration completed for <version>". A marker that cannot
// be written is logged ("failed to create migration marker dir: ...",
// "failed to write migration marker: ...").
void RunOnce(const std::filesystem::path& root, const Step& step);

// RunOnce for each step in order.
void RunSteps(const std::filesystem::path& root, const std::vector<Step>& steps);

// The database-security step: dbengine::SecureDatabaseInstance for every
// database instance of `doc` in order, with <root>/conf/database-password,
// each remembered by a marker of its own, MarkerPath(root,
// "database-security-<id>", "1.8.4"), so that a secured instance is not
// run again. One that cannot be secured now (its runtime gone, its server
// failing to start) is logged ("warn: database <id> not secured yet:
// <error>") and skipped, never holding up the others or the start; the run
// then fails ("database instances not secured yet: <id>, ..."), so that its
// step runs again at the next start, for those alone. An empty root: nothing.
Status SecureDatabaseInstances(const std::filesystem::path& root, const config::Config& doc);

// Writes the database-security step's marker of the instance `id`, for an
// instance that needs no securing: one the installation has just built as
// this release builds them (dbengine::PrepareFirstRunDatabase), which
// would otherwise be started once more at the agent's first start.
// Failures: "create migration marker dir: ...", "write migration marker:
// ...".
Status MarkDatabaseSecured(const std::filesystem::path& root, std::string_view id);

// Removes <root>/certs/domains/localhost/cert.pem and then key.pem when the
// certificate (the first PEM block of cert.pem, as X.509) names no IP
// address 127.0.0.1 among its alternative names (the IPv4-mapped IPv6 form
// counts), so the router issues a new one, which names it, when it makes
// sure of its certificates at start-up. An empty root, a missing or
// unreadable cert.pem, one without a PEM block or whose block is no
// certificate: nothing is done. A file already gone is no error; any other
// failed removal is returned at once.
Status EnsureLocalhostCertHasIPSANs(const std::filesystem::path& root);

}  // namespace zentrova::migrations

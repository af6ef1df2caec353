#pragma once

// The database's part of the instance API (serverctl/creation.h): its
// record chosen from a database runtime (port from 3306), its data, logs,
// tmp and imports folders, the data folder initialised, my.ini and the
// accounts made before it is recorded; and the same preparation of the
// first run's database.
//
// Thread safety: every function may be called from any thread, never from
// inside a Mutate.

#include <filesystem>

#include "base/error.h"
#include "serverctl/creation.h"

namespace zentrova::dbengine {

// The registry entry's instance steps (kind "database", folder
// "databases"). Before the reservation, the lookup ("selectedDatabase is
// required for kind=database", ...), the runtime root (its rootDir, else
// two folders above its executable; "vendor root not set for binary <id as
// %q>") and every path my.ini will hold are checked, before anything is
// made or reserved. Its preparation: the data, logs, tmp and imports
// folders, the data folder initialised ("initialise data dir: ..."),
// my.ini ("write my.ini: ..."), the accounts made by a temporary server
// ("bootstrap users: ..."); id db-<engine>-<version>-i<n>.
serverctl::EngineInstances Instances();

// Makes the first-run database "db-default" of the installation at `root`
// usable, as a creation makes a database: its data, logs, tmp and imports folders,
// the data folder initialised (an initialised one is kept), my.ini, and the
// accounts, with the password of <root>/conf/database-password (made when
// missing). Reads <root>/Zentrova.yaml and never writes it; needs no loaded
// configuration store, so the installation runs it on the root it laid out.
// Nothing is done when there is no such record, when its my.ini exists (it
// was prepared before), when its program is not there (no database runtime
// was installed: it stays recorded only), or when its record names folders
// other than the first run's (the canonical <root>/instances/databases/
// db-default or the earlier <root>/databases/db-default, with data, logs,
// tmp and my.ini in it; logged): false. True when this run prepared it, as
// this release prepares a database. A failure is returned as the creation's
// steps word it, after my.ini, and a data folder this run initialised, were
// removed again, so that the next run starts over. The temporary server of
// the bootstrap listens on a port the system assigns, not the recorded one
// (another installation at the same time may have picked the same
// candidate). Blocks for up to about a minute; runs servers through
// serverctl (in the job when there is one).
Result<bool> PrepareFirstRunDatabase(const std::filesystem::path& root);

}  // namespace zentrova::dbengine

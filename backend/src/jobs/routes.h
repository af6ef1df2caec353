#pragma once

// The job routes the pages poll and act through: /v1/jobs/list,
// /v1/jobs/remove and /v1/jobs/cancel.

#include "httpx/frame.h"
#include "jobs/jobs.h"

namespace zentrova::jobs {

// Adds the three routes over `table`, which must outlive the mux; each takes
// any method. List and the successful answers of remove and cancel carry the
// whole list, oldest first, without a Content-Type of their own; remove
// answers 200 with the list as Table::Remove left it (a running job it
// cancelled is still in it), cancel 404 "job not found or not cancelable"
// when Table::Cancel finds no cancel function; a body without a "jobId" text
// is answered 400 as httpx::RequiredBodyText does.
void Register(Table& table, httpx::Mux& mux);

}  // namespace zentrova::jobs

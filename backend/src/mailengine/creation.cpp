/*
 * Turns a create request into a mail server record and supplies the mail-specific steps of the
 * shared instance API. Instances() bundles the steps for creating, editing and removing; creation
 * runs in stages. A deferred choice picks runtime, ports, id and paths from the document, then
 * hands back two closures over that record, one making the logs folder and one adding the record
 * to the document.
 */
#include "mailengine/creation.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "runtimes/selected.h"

namespace zentrova::mailengine {
namespace {

namespace fs = std::filesystem;
using serverctl::CreationInput;
using serverctl::CreationReservations;

// The field member is both the key read from the request and the form key that Instances()
// declares, so the two cannot drift apart.
constexpr runtimes::SelectedRuntime kMailRuntime{"selectedMailServer", "mailServer", "mail server",
                                                 "mailserver"};

// The removal: the web servers it was assigned to are left without one.
fs::path TakeOut(config::Config& doc, const std::string& id, std::vector<std::string>& detached) {
  // Done together with the record's removal, so that no web server keeps an id whose record is
  // gone.
  for (auto& web : doc.web_servers) {
    if (web.mail_server_id == id) web.mail_server_id.clear();
  }
  return serverctl::TakeOutRecord<config::MailServerInstance>(doc, id, detached);
}

}  // namespace

// Only reads the document and the reservations, so a failed choice leaves nothing in them to undo.
Result<config::MailServerInstance> ChooseMailServerInstance(const config::Config& doc,
                                                            const CreationReservations& reserved,
                                                            const fs::path& root,
                                                            const CreationInput& in) {
  auto b = runtimes::LookUpSelected(root, kMailRuntime, in.Text(kMailRuntime.field));
  if (!b) return Fail(std::move(b.error()));
  auto smtp = serverctl::FindNextFreePort(doc, reserved, 1025);
  if (!smtp) return Fail(std::move(smtp.error()));
  // The SMTP port just chosen is in neither doc nor reserved yet, so it is passed separately; an
  // SMTP search that had climbed to 8025 could otherwise meet this one there.
  auto http = serverctl::FindNextFreePort(doc, reserved, 8025, serverctl::kHighestPort, *smtp);
  if (!http) return Fail(std::move(http.error()));
  config::MailServerInstance m;
  m.id = serverctl::NumberedId(
      config::ListOf("mail"), doc, reserved,
      fmt::format("mail-{}-{}", b->engine, serverctl::SanitizeVersionForId(b->version)));
  // Built from the id, so it has to follow NumberedId; these are only path strings, and no folder
  // is made here.
  const fs::path dir = serverctl::InstanceDir(root, "mail", m.id);
  m.name = in.name;
  m.color = in.color;
  m.version = b->version;
  m.bin_path = b->executable;
  m.instance_dir = dir.string();
  m.logs_dir = (dir / "logs").string();
  m.smtp_port = *smtp;
  m.http_port = *http;
  return m;
}

serverctl::EngineInstances Instances() {
  return {.kind = "mailServer",
          .form_keys = {kMailRuntime.field},
          .folder = "mail",
          .not_found = "mail server instance not found",
          .running = "This mail server is currently running. Stop it before removing.",
          .removal_failed = "failed to remove mail server instance directories",
          .create = [](config::Store& config, const CreationReservations& reserved,
                       const CreationInput& in) -> Result<serverctl::ChooseInstance> {
            // Holds config, reserved and in by reference, so it must be called while all three
            // still exist.
            return serverctl::ChooseInstance([&config, &reserved, &in](const config::Config& doc)
                                                 -> Result<serverctl::ChosenInstance> {
              auto m = ChooseMailServerInstance(doc, reserved, config.AppRoot(), in);
              if (!m) return Fail(std::move(m.error()));
              // Shared by the two closures below, which outlive this call: the folder made and the
              // record stored come from the same choice.
              auto inst = std::make_shared<config::MailServerInstance>(std::move(*m));
              return serverctl::ChosenInstance{
                  .id = inst->id,
                  .ports = {inst->smtp_port, inst->http_port},
                  .prepare =
                      [inst] {
                        return serverctl::MakeFolder(inst->logs_dir, "create mail server logs dir");
                      },
                  .record = [inst](config::Config& d) { d.mail_servers.push_back(*inst); }};
            });
          },
          .edit = serverctl::EditRecord<config::MailServerInstance>,
          .take_out = TakeOut};
}

}  // namespace zentrova::mailengine

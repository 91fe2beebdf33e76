// Importing another program's history from a file or a folder, and the show report
// documents of one scope.
#include <fmt/format.h>

#include "catalog/catalog_command_parts.hpp"
#include "history_command_parts.hpp"
#include "history_files.hpp"
#include "history_rows.hpp"
#include "host-app/export_file.hpp"
#include "host-app/history/history_commands.hpp"
#include "host-app/history/imported_history.hpp"
#include "host-app/history/show_report.hpp"
#include "host-app/states/db_state.hpp"

namespace tunevane::app::history {
namespace {

std::string db_path_of(CommandCall& call) { return copy_db_path(*call.state<DbState>()); }

// Both imports end here. The source has been read completely by now, so a failed read returns its
// error before the catalog is opened for writing.
Outcome answer_import(CommandCall& call, Result<ImportedHistory> read) {
  if (!read.ok()) return std::move(read).take_error();
  // The rows are moved into the writer; the read result must not be used for them afterwards.
  TRY_ASSIGN(ImportSummary summary, write_imported_history(db_path_of(call), std::move(*read)));
  return JsonText{dump_json(import_summary_json(summary))};
}

Outcome import_history_file(CommandCall& call) {
  return answer_import(call, read_history_file(call.arg<std::string>("filePath")));
}

Outcome import_history_folder(CommandCall& call) {
  return answer_import(call, read_history_folder(call.arg<std::string>("dirPath")));
}

// One body serves both formats, and the flag picks the document that is built.
Outcome export_show_report(CommandCall& call, bool html) {
  // Kept as the caller gave it for the closing message, while the writing goes to the path that
  // export_destination answers.
  const std::string& dest = call.arg<std::string>("destPath");
  TRY_ASSIGN(std::filesystem::path file, export_destination(call.app(), db_path_of(call), dest));
  // The three arguments are optional and passed on as they came; an absent one stays absent in the
  // scope.
  const ReportScope scope{call.optional_arg<std::string>("date"), call.optional_arg<std::string>("gigId"),
                          call.optional_arg<std::string>("gigLabel")};
  // The document is complete in memory before the write, so a failed build leaves the destination
  // untouched.
  TRY_ASSIGN(std::string document, build_show_report(db_path_of(call), scope, html));
  Status written = write_export_file(file, document);
  // Only a failed write gets this prefix; errors from the steps above go back unchanged.
  if (!written.ok()) return Outcome::error(fmt::format("Failed to write report: {}", written.error()));
  return fmt::format("Report saved to {}", dest);
}

Outcome list_history_gigs_cmd(CommandCall& call) {
  TRY_ASSIGN(std::vector<HistoryGig> gigs, query_history_gigs(db_path_of(call)));
  // Starting from an array makes an empty result read as [] instead of null. The gigs keep the
  // order of the query.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const HistoryGig& gig : gigs) out.push_back({{"gig_id", gig.gig_id}, {"gig_label", gig.gig_label}});
  return JsonText{dump_json(out)};
}

}  // namespace

void install_import_and_report_commands(CommandBodies& bodies) {
  bodies.set_now("import_history_file", import_history_file);
  bodies.set_now("import_history_folder", import_history_folder);
  // The lambdas fix the format flag, as a command body takes nothing but the call.
  bodies.set_blocking("export_show_report_html", [](CommandCall& call) { return export_show_report(call, true); });
  bodies.set_blocking("export_show_report_csv", [](CommandCall& call) { return export_show_report(call, false); });
  bodies.set_blocking("list_history_gigs_cmd", list_history_gigs_cmd);
}

}  // namespace tunevane::app::history

namespace tunevane::app {

// The entry point for the whole group: a new set of history commands needs its installer called
// here to be available.
void install_history_commands(CommandBodies& bodies) {
  history::install_import_and_report_commands(bodies);
  history::install_singer_history_commands(bodies);
  history::install_analytics_commands(bodies);
  history::install_history_export_commands(bodies);
}

}  // namespace tunevane::app

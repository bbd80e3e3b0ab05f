// The rows and documentation of the workspace commands, appended to the
// command table after the snapshot and storage plan rows.
#include "zodoriduvi/cli/search_workspace.h"

namespace zodoriduvi::cli {

// Appends the three command rows in a fixed order, then their documentation if the table asks for
// it. Each documentation key repeats a row name, so a rename has to be made in both places.
void AddWorkspaceCatalogue(Catalogue& t) {
  for (const char* name :
       {"workspace locations", "workspace plan", "workspace query"}) {
    CommandSpec row;
    row.name = name;
    // Planning and querying take a JSON request; listing locations needs no input, so its row
    // declares no options.
    if (row.name != "workspace locations") row.options = {"request"};
    row.stage = 6;
    t.commands.push_back(std::move(row));
  }
  // The rows are already in place here, so a table without documentation still gets all three
  // commands.
  if (!t.docs) return;
  CommandDocumentation locations;
  locations.summary =
      "Discover web-compatible search locations without scanning or writing.";
  // An example is a title and its argument list, with the program name left out.
  locations.examples = {{"Discover exact locations for human or AI",
                         {"workspace", "locations", "--json"}}};
  locations.notes = {
      "IDs and scope guards match /api/search/state. Quillora location "
      "capabilities remain read-only. No source root is granted by a fuzzy "
      "suggestion."};
  t.command_docs["workspace locations"] = std::move(locations);

  CommandDocumentation plan;
  plan.summary =
      "Read the shared search workspace plan from a strict JSON request; "
      "never execute the plan.";
  plan.examples = {
      {"Plan a previously discovered location",
       {"workspace", "plan", "--request", "@search-request.json", "--json"}}};
  // These notes state the contract a caller relies on, such as planning being read-only, so they
  // must change together with the command's behaviour.
  plan.notes = {
      "Request requires locationID and expectedScope from workspace "
      "locations. Optional intent: search/build/refresh/delete. "
      "WillScan/WritesIndex describe the planned action; planning itself is "
      "read-only.",
      "Partial or ambiguous coverage requires explicit source/index "
      "selection. Owner plans cannot request mutations."};
  t.command_docs["workspace plan"] = std::move(plan);

  CommandDocumentation query;
  query.summary =
      "Execute the same bounded indexed page as the web UI, using a strict "
      "JSON request.";
  query.examples = {
      {"Query the selected index page",
       {"workspace", "query", "--request", "@search-request.json", "--json"}}};
  // The cursor is documented as bound to its generations, query, scope and libraries; loosening or
  // tightening that check means editing this text.
  query.notes = {
      "Use source=index. Continuation requires the response nextCursor and "
      "generations with the same query, scope and libraries. Scan is an "
      "explicit web task or the existing CLI query --source scan operation."};
  t.command_docs["workspace query"] = std::move(query);
}

}  // namespace zodoriduvi::cli

// What the program shell needs of the backup tree, in one place: the entry
// for `tessarine backup ...`, the agent entry, the catalogue and validation
// for the combined capabilities, and the completion words.
#ifndef TESSARINE_REDUVODUVI_CLI_SHELL_H_
#define TESSARINE_REDUVODUVI_CLI_SHELL_H_

#include "reduvoduvi/cli/agent.h"       // RunAgentArgs, Catalog, Manifest
#include "reduvoduvi/cli/catalog.h"     // CommandCatalog, ValidationFor
#include "reduvoduvi/cli/completion.h"  // CatalogCompletionWords
#include "reduvoduvi/cli/run.h"         // Run
#include "reduvoduvi/cli/web.h"         // serve: CheckWebConfig, WebFailure

#endif  // TESSARINE_REDUVODUVI_CLI_SHELL_H_

// `backup doctor`: configuration, source, credential, layout, identity and
// (with --deep) integrity readiness of a configured repository.
#ifndef TESSARINE_REDUVODUVI_CLI_DOCTOR_H_
#define TESSARINE_REDUVODUVI_CLI_DOCTOR_H_

#include <ostream>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "reduvoduvi/cli/run.h"

namespace reduvoduvi::cli {

base::Result<CommandResult> ExecuteDoctor(const base::Context& ctx,
                                          std::span<const std::string> words,
                                          std::ostream& diag);

}  // namespace reduvoduvi::cli

#endif  // TESSARINE_REDUVODUVI_CLI_DOCTOR_H_

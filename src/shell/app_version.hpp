// The application's version, as the pages ask for it.
#pragma once

#include "framework/app.hpp"

#include <string>

namespace lumo::shell {

// The configured version text ("11.0.0" in this build). Cannot fail.
std::string get_app_version(framework::App& app);

}  // namespace lumo::shell

/*
 * Returns a copy of the version held in the app's context.
 */
#include "shell/app_version.hpp"

namespace lumo::shell {

std::string get_app_version(framework::App& app) { return app.context().version; }

}  // namespace lumo::shell

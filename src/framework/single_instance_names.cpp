/*
 * Suffixes the identifier for the mutex, window class and title: "app" gives "app-sim", "app-sic",
 * "app-siw".
 */
#include "framework/single_instance_names.hpp"

namespace lumo::framework {

SingleInstanceNames single_instance_names(std::string_view identifier) {
  const std::string id(identifier);
  return {id + "-sim", id + "-sic", id + "-siw"};
}

}  // namespace lumo::framework

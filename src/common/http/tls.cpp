/*
 * Picks the CA bundle from the environment; nullopt when unset or empty.
 */
#include "common/http/tls.hpp"

#include <cstdlib>

namespace lumo::http {

std::optional<std::string> ca_file_override() {
  const char* path = std::getenv("SSL_CERT_FILE");
  if (path == nullptr || *path == '\0') return std::nullopt;
  return std::string(path);
}

}  // namespace lumo::http

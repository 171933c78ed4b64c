/*
 * Thin wrappers that read a CustomUpdateManifest, by its json_shape, from JSON text or from an
 * HTTP response body.
 */
#include "shell/update/manifest.hpp"

namespace lumo::shell {

Result<CustomUpdateManifest> read_update_manifest(std::string_view text) {
  return json::read_json<CustomUpdateManifest>(text);
}

Result<CustomUpdateManifest> read_update_manifest_body(std::string_view body) {
  return json::read_response_body<CustomUpdateManifest>(body);
}

}  // namespace lumo::shell

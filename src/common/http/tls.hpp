// Which certificate authorities the network clients trust.
#pragma once

#include <optional>
#include <string>

namespace lumo::http {

// The CA bundle named by `SSL_CERT_FILE` when that variable is set and not empty; nullopt means the
// system's default trust store. libcurl does not read the variable itself, so every TLS client of
// ours applies this one rule (it is how tests make a throwaway CA trusted).
std::optional<std::string> ca_file_override();

}  // namespace lumo::http

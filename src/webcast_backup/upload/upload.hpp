// The backup agent's two HTTP requests: the upload of a job's archive and the report of a failed
// job, both with the agent headers.
#pragma once

#include "common/async/runtime.hpp"
#include "common/http/http.hpp"
#include "common/result.hpp"
#include "webcast_backup/state.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lumo::backup {

// x-overlay-token, x-agent-name, x-agent-version and (when the machine has a name) x-agent-host.
// Fails when the token or the machine name holds a control byte other than the tab.
Result<std::vector<http::Header>> agent_headers(const BackupAuth& auth);

// POSTs the archive to {serverUrl}/api/webcast-mate/desktop/upload; success or the failure text.
async::Task<Status> upload_backup_zip(BackupAuth auth, std::string job_id, std::string archive);

// POSTs {"jobId":…,"status":"failed","message":…} to {serverUrl}/api/webcast-mate/desktop/report.
async::Task<Status> report_backup_failure(BackupAuth auth, std::string job_id, std::string message);

// "{label} (HTTP {code})", or with ": {detail}" where the decoded, trimmed body gives one: its
// JSON "error" or "message" string, else the body text itself.
std::string http_error_text(std::string_view label, const http::Response& reply);

// The report's body, compact: {"jobId":…,"status":"failed","message":…}.
std::string failure_report_body(std::string_view job_id, std::string_view message);

}  // namespace lumo::backup

// The device commands of the web user interface. Each runs its work as one job on the blocking
// pool and awaits it; a job that ends abnormally fails the command with the runtime's text.
#pragma once

#include <nlohmann/json.hpp>

#include "async/asio.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace pellora::device {

// {"machineId", "label", "clientKind"} of the process's cached identity; never the hardware
// identifier.
async::Task<Result<nlohmann::ordered_json>> machine_identity();

// Seals the token into the application home.
async::Task<Result<>> refresh_token_save(SecretString token);

// The stored token as a JSON string, or null when there is none that unseals.
async::Task<Result<nlohmann::ordered_json>> refresh_token_load();

// Deletes the sealed token; no file is success.
async::Task<Result<>> refresh_token_clear();

} // namespace pellora::device

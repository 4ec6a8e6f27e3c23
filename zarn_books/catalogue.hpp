#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zarn_proc_sdk/error.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

// The service that this program manages: three actions, one per executable
// of the document system, all lying beside zarn_books itself.
namespace zarn_books {

// The directory under which the managed programs put their sockets:
// ZARN_SOCKET_DIR as it is, else the home directory ($HOME when set and not
// empty, else the account database's) followed by /zarn/var/sockets.
[[nodiscard]] std::string resolve_socket_dir();

// Fails when `executable_dir` holds whitespace: the process manager splits
// each action's script ("<dir>/<program> serve") into words there, and would
// run whatever program the folder's first word names.
[[nodiscard]] std::expected<void, zarn_proc_sdk::Error> check_executable_dir(
    const std::filesystem::path& executable_dir);

// The service with its three actions for an installation whose executables
// lie in `executable_dir`.
[[nodiscard]] zarn_proc_sdk::ServiceDefinition build_service_definition(const std::filesystem::path& executable_dir,
                                                                        std::string_view socket_dir);

}  // namespace zarn_books

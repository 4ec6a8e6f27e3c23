#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The table below is kept as written: clang-format would reflow its rows.
// clang-format off
/// @file
/// The states of a service, as "service.status" reports them in
/// ServiceStatusOutput::state, in one place: which ones a process manager
/// may send, which ones zarn_proc_dev sends, and how the operations of
/// lifecycle.hpp read each. States are compared as exact text, letter case
/// included.
///
/// | State        | Sent by zarn_proc_dev | start_and_wait() | stop_and_wait(), first status | stop_and_wait(), waiting |
/// |--------------|-----------------------|------------------|-------------------------------|--------------------------|
/// | "created"    | yes                   | waits            | already stopped               | waits                    |
/// | "starting"   | yes                   | waits            | stops it                      | waits                    |
/// | "running"    | yes                   | started          | stops it                      | waits                    |
/// | "ok"         | no                    | started          | stops it                      | waits                    |
/// | "stopping"   | yes                   | waits            | stops it                      | waits                    |
/// | "exited"     | yes                   | waits            | already stopped               | stopped                  |
/// | "halted"     | no                    | waits            | already stopped               | stopped                  |
/// | "failed"     | yes                   | fails            | stops it                      | fails                    |
/// | "error"      | no                    | fails            | stops it                      | fails                    |
/// | other, none  | no                    | waits            | stops it                      | waits                    |
///
/// A process manager may send any of the named states and any other text,
/// or no state at all; the operations wait through what they do not name,
/// up to their deadline.
// clang-format on

/// The states of a service, and the sets in which the operations look them up.
namespace zarn_proc_sdk::states {

inline constexpr std::string_view created = "created";    ///< Registered, and not run since.
inline constexpr std::string_view starting = "starting";  ///< A run has begun and is not up yet (zarn_proc_dev).
inline constexpr std::string_view running = "running";    ///< Up.
inline constexpr std::string_view ok = "ok";              ///< Up, in other process managers' words.
inline constexpr std::string_view stopping = "stopping";  ///< Its processes are being stopped (zarn_proc_dev).
inline constexpr std::string_view exited = "exited";      ///< Stopped, no process of it left.
inline constexpr std::string_view halted = "halted";      ///< Stopped, in other process managers' words.
inline constexpr std::string_view failed = "failed";      ///< Its run failed.
inline constexpr std::string_view error = "error";        ///< Its run failed, in other process managers' words.

/// What start_and_wait() takes for started.
inline constexpr std::array started{running, ok};
/// What start_and_wait() fails on.
inline constexpr std::array start_failed{failed, error};
/// What stop_and_wait() takes for stopped before it asks for a stop, and then sends none.
inline constexpr std::array already_stopped{created, exited, halted};
/// What stop_and_wait() takes for stopped once it asked for the stop.
inline constexpr std::array stopped{exited, halted};
/// What stop_and_wait() fails on once it asked for the stop.
inline constexpr std::array stop_failed{failed, error};

/// Every state that zarn_proc_dev sends, in the order of a service's life;
/// its manual page lists the same.
inline constexpr std::array sent_by_zarn_proc_dev{created, starting, running, stopping, exited, failed};

/// Whether `state` is present and one of `set`, compared as exact text. Never fails.
[[nodiscard]] constexpr bool is_one_of(const std::optional<std::string>& state, std::span<const std::string_view> set) {
  if (!state) return false;
  for (const auto candidate : set) {
    if (*state == candidate) return true;
  }
  return false;
}

}  // namespace zarn_proc_sdk::states

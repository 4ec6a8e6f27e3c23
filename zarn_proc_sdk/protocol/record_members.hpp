#pragma once

#include "zarn_proc_sdk/protocol/json_record.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"
#include "zarn_proc_sdk/protocol/service_records.hpp"

// The JSON members of every record of service_records.hpp and methods.hpp,
// in wire order, for the reader and the writer. They are kept out of the
// public headers, which declare the records alone; the reader and the writer
// refuse to compile for a record whose members are not all listed here.
namespace zarn_proc_sdk {

// service_records.hpp
ZARN_JSON_RECORD(AiConfig, max_tokens, model, system_prompt, temperature)
ZARN_JSON_RECORD(ActionDependency, action, dep_type)
ZARN_JSON_RECORD(HealthCheckPolicy, interval_ms, retries, start_period_ms, timeout_ms)
ZARN_JSON_RECORD(HealthCheck, action, health_check_policy, http_url, openrpc_http_url, openrpc_socket, tcp_port)
ZARN_JSON_RECORD(KillOther, action, port, process_filters, socket)
ZARN_JSON_RECORD(RetryPolicy, backoff, delay_ms, max_attempts, max_delay_ms, stability_period_ms, start_timeout_ms)
ZARN_JSON_RECORD(SchedulePolicy, cron, end_time, interval_ms, nr_of_instances, start_time)
ZARN_JSON_RECORD(ActionSpec, ai_config, depends_on, description, dir, env, health_checks, input_schema, interpreter,
                 is_process, kill_other, log_level_max, name, retry_policy, schedule_policy, script, stop_signal,
                 stop_timeout_ms, tags, timeout_ms, tty)
ZARN_JSON_RECORD(ActionSetInput, spec, context)
ZARN_JSON_RECORD(ServiceDependencies, after, conflicts, requires_, wants)
ZARN_JSON_RECORD(ServiceSpec, actions, class_, critical, dependencies, description, name, restart, status)
ZARN_JSON_RECORD(ServiceConfig, context_name, service)
ZARN_JSON_RECORD(ServiceSetInput, config)

// methods.hpp
ZARN_JSON_RECORD(ServiceStatusInput, name, context)
ZARN_JSON_RECORD(ServiceRestartInput, name, context)
ZARN_JSON_RECORD(ServiceStopInput, name, context, remove_jobs)
ZARN_JSON_RECORD(ActionSetOutput, ok)
ZARN_JSON_RECORD(ServiceSetOutput, ok)
ZARN_JSON_RECORD(ServiceRestartOutput, job_id, ok)
ZARN_JSON_RECORD(ServiceStopOutput, cancelled, ok)
ZARN_JSON_RECORD(ServiceStatusOutput, current_run_id, name, pid, restarts, state)

}  // namespace zarn_proc_sdk

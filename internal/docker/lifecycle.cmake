# Side tasks, git volumes, one-shot containers, the event listener and health checks (target kestovan_docker_lifecycle).

# The process-wide tables that the stop and clean-up of containers (kestovan_docker) share with
# the event listener and the health checks: manual-stop marks, health-check watches and states.
# A target of its own, depending on the base library only, so that kestovan_docker can link it.
kestovan_module(kestovan_docker_state
  SOURCES lifecycle_state.cpp
  DEPS kestovan_base)

kestovan_module(kestovan_docker_lifecycle
  SOURCES ephemeral_container.cpp event_listener.cpp git_volume.cpp health_check.cpp
          restart_policy.cpp side_task.cpp
  DEPS kestovan_docker kestovan_docker_state kestovan_openapi_records kestovan_structhash
       kestovan_interpolations kestovan_jobmanager kestovan_metadata kestovan_orchestrator
       kestovan_http kestovan_structmap kestovan_base fmt::fmt PkgConfig::RE2)

kestovan_test(kestovan_docker_lifecycle_test
  SOURCES lifecycle_state_test.cpp health_check_test.cpp event_listener_test.cpp
          side_task_test.cpp
  DEPS kestovan_docker_lifecycle kestovan_engine_harness)

# Side tasks, git volumes, one-shot containers, the event listener and health checks (target kestovan_docker_lifecycle).

# The envoy sidecar and the haproxy/nginx load-balancer proxies (target kestovan_docker_proxies).

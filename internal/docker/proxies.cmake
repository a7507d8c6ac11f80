# The envoy sidecar and the haproxy/nginx load-balancer proxies (target kestovan_docker_proxies).
find_package(yaml-cpp REQUIRED)

kestovan_module(kestovan_docker_proxies
  SOURCES envoy_values.cpp envoy_config.cpp envoy_proxy.cpp envoy_proxy_engine.cpp lb_proxy_config.cpp
          lb_proxy.cpp
  DEPS kestovan_docker kestovan_utils kestovan_embed kestovan_metadata kestovan_openapi_records)

# The configuration tests run the real checkers (haproxy -c, nginx -t) and openssl; the engine
# tests run the sidecar and the proxies on the real engine with the stand-in images.
kestovan_test(kestovan_docker_proxies_test
  SOURCES envoy_values_test.cpp envoy_config_test.cpp envoy_proxy_test.cpp lb_proxy_config_test.cpp
          lb_proxy_test.cpp envoy_proxy_engine_test.cpp
  DEPS kestovan_docker_proxies kestovan_engine_harness yaml-cpp)

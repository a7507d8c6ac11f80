# The orchestrator REST client (target kestovan_openapi_client).
set(client_dir ${CMAKE_CURRENT_LIST_DIR})
kestovan_module(kestovan_openapi_client
  SOURCES ${client_dir}/api_client.cpp
          ${client_dir}/environments_api_service.cpp
          ${client_dir}/instances_api_service.cpp
          ${client_dir}/load_balancers_api_service.cpp
          ${client_dir}/secrets_api_service.cpp
          ${client_dir}/services_api_service.cpp
          ${client_dir}/ssh_api_service.cpp
  HEADERS ${client_dir}/api_call.hpp ${client_dir}/api_client.hpp ${client_dir}/call_info.hpp
          ${client_dir}/configuration.hpp
          ${client_dir}/generic_open_api_error.hpp ${client_dir}/environments_api_service.hpp
          ${client_dir}/instances_api_service.hpp ${client_dir}/load_balancers_api_service.hpp
          ${client_dir}/secrets_api_service.hpp ${client_dir}/services_api_service.hpp
          ${client_dir}/ssh_api_service.hpp
  DEPS kestovan_openapi_records kestovan_http kestovan_base nlohmann_json::nlohmann_json
  PRIVATE_DEPS PkgConfig::RE2)

kestovan_test(kestovan_openapi_client_test
  SOURCES ${client_dir}/api_client_test.cpp
  DEPS kestovan_openapi_client kestovan_fake_orchestrator)

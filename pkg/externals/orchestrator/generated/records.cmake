# The orchestrator records and their JSON/XML wire codecs (target kestovan_openapi_records).
kestovan_module(kestovan_openapi_records
  SOURCES time.cpp
  DEPS kestovan_base kestovan_reflect nlohmann_json::nlohmann_json)

kestovan_test(kestovan_openapi_records_test
  SOURCES time_test.cpp
  DEPS kestovan_openapi_records)

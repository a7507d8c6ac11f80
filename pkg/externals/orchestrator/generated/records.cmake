# The orchestrator records and their JSON/XML wire codecs (target kestovan_openapi_records).
# Sources are named from this file's folder so the list can be included from anywhere.
find_package(pugixml REQUIRED)
set(records_dir ${CMAKE_CURRENT_LIST_DIR})
kestovan_module(kestovan_openapi_records
  SOURCES ${records_dir}/json_reader.cpp ${records_dir}/wire_json.cpp
          ${records_dir}/wire_json_fields.cpp ${records_dir}/wire_json_instances_streams.cpp
          ${records_dir}/wire_json_instances_answers.cpp
          ${records_dir}/wire_json_instances_requests.cpp
          ${records_dir}/wire_xml.cpp
  HEADERS ${records_dir}/json_reader.hpp ${records_dir}/records.hpp ${records_dir}/records_base.hpp
          ${records_dir}/records_content.hpp ${records_dir}/records_environment.hpp
          ${records_dir}/records_requests.hpp ${records_dir}/records_service.hpp
          ${records_dir}/wire_json.hpp ${records_dir}/wire_json_codec.hpp
          ${records_dir}/wire_json_fields.hpp
          ${records_dir}/wire_xml.hpp
  DEPS kestovan_base kestovan_reflect nlohmann_json::nlohmann_json pugixml::pugixml)

kestovan_test(kestovan_openapi_records_test
  SOURCES ${records_dir}/wire_json_test.cpp
          ${records_dir}/wire_xml_test.cpp
  DEPS kestovan_openapi_records)

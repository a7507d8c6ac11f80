// pkg/externals/orchestrator/generated/records.hpp
//
// Every record of the orchestrator interface, in one include. Each record is declared once
// (KESTOVAN_RECORD, internal/reflect/record.hpp); the JSON codec (wire_json.hpp), the XML
// decoder (wire_xml.hpp), the structure hash and template field access are all derived from
// those declarations.
#pragma once

#include "pkg/externals/orchestrator/generated/records_content.hpp"
#include "pkg/externals/orchestrator/generated/records_environment.hpp"
#include "pkg/externals/orchestrator/generated/records_requests.hpp"
#include "pkg/externals/orchestrator/generated/records_service.hpp"

# The orchestrator records and their JSON/XML wire codecs (target kestovan_openapi_records).

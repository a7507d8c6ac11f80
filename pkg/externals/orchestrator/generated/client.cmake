# The orchestrator REST client (target kestovan_openapi_client).

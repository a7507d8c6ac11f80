// internal/orchestrator/identity.hpp
//
// The worker's identity towards the orchestrator and the token it authorises calls with.
//
// Identity: four process-wide texts (orchestrator URL, environment group uuid, instance uuid,
// signature) written once by start-up before any other task exists and only read afterwards,
// so reads take no lock. The signature is sent unchanged; nothing here computes or checks it.
//
// Token store: one token text, empty until first set, sent as "x-jwt-token"; only a token a
// header can carry is stored. Any task may read it while a stream task replaces it; a
// reader/writer lock makes every read see one whole value. The token is a credential: never
// log it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace kestovan::orchestrator {

// Start-up only (before any other task); the getters are safe from any task afterwards.
void SetOrchestratorUrl(std::string url);
void SetEnvironmentGroupUuid(std::string uuid);
void SetInstanceUuid(std::string uuid);
void SetSignature(std::string signature);
const std::string& GetOrchestratorUrl();
const std::string& GetEnvironmentGroupUuid();
const std::string& GetInstanceUuid();
const std::string& GetSignature();

// Replaces the stored token (the empty text clears it). A token that a header cannot carry
// (any byte outside visible ASCII, "!" to "~") is not stored: the store keeps its token, so
// every later request and stream connection still goes out, and a log line that does not show
// the token says so.
void SetJWT(std::string token);
// The stored token, or the empty text when none was set.
std::string GetJWT();
// The token for the requests that answer a message carrying `messageToken`: that token when a
// header can carry it, else the stored one (the token SetJWT kept). Logs nothing.
std::string TokenToSend(std::string_view messageToken);

// Signs a token with HMAC-SHA-256 under `secret`: header {"alg":"HS256","typ":"JWT"}, empty
// claims, no expiry. Stores it with SetJWT on success; on failure the store is unchanged.
// An empty secret is refused: a token signed with it could be forged by anyone.
Result<> CreateJwt(std::string_view secret);

}  // namespace kestovan::orchestrator

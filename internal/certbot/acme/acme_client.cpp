/*
 * Obtains certificates over ACME. Connect reads the directory, Register yields the account URL,
 * and Obtain uses that URL to order, authorize, finalize and download. Signed requests all go
 * through Post, which takes a nonce, signs, sends and stores the answer's nonce in nonce_ for the
 * next request; because of this shared member, calls on one Client must not overlap.
 * PollUntilFinal repeats Post until the status leaves a given list. Missing or misshapen members
 * of an answer read as null or empty text, and the callers check the ones they depend on.
 */
#include "internal/certbot/acme/acme_client.hpp"

#include <charconv>
#include <vector>

#include "internal/base/base64.hpp"
#include "internal/base/log.hpp"
#include "internal/certbot/acme/certificate_key.hpp"

namespace kestovan::acme {

namespace {

using nlohmann::json;

constexpr int kNonceAttempts = 10;  // a refused nonce is replaced this many times at most
constexpr auto kDefaultPollPause = std::chrono::milliseconds(500);
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// The member `key` of `object`; null when `object` is no object or has no such member.
// Answers are read through it and Text, which never throw whatever shape the answer has.
const json& Member(const json& object, const char* key) {
  // Static, so that the returned reference stays valid after the call. When the member exists the
  // reference points into `object`, which must then outlive it.
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it != object.end() ? *it : kNull;
}

std::string Text(const json& object, const char* key) {
  const json& member = Member(object, key);
  return member.is_string() ? member.get<std::string>() : std::string();
}

// The transport's error names the URL; the step's name stands in its place. The new error
// keeps the kind (a time-out, a cancellation) of the first classified error underneath, but
// not the chain, whose texts carry the URL.
Error StepError(std::string_view step, const std::string& url, const Error& error) {
  std::string text = error.message();
  const std::string placeholder = fmt::format("<{} URL>", step);
  // The search resumes behind the placeholder, so inserted text is not searched again. An empty
  // URL is skipped because it would match at every position and the loop would never end.
  for (size_t at = 0; !url.empty() && (at = text.find(url, at)) != std::string::npos;) {
    text.replace(at, url.size(), placeholder);
    at += placeholder.size();
  }
  // Walks down the causes to the first one with a kind. If none has one, the new error is
  // unclassified with code 0.
  const Error* classified = &error;
  while (classified != nullptr && classified->kind() == ErrorKind::kUnclassified) {
    classified = classified->cause();
  }
  return Error(fmt::format("acme: {}: {}", step, text),
               classified ? classified->kind() : ErrorKind::kUnclassified,
               classified ? classified->code() : 0);
}

// The problem document of a refused request (RFC 7807), as "acme: error: 403 :: type :: detail".
struct Problem {
  std::string type;
  Error error;
};
Problem ProblemOf(std::string_view step, const http::Response& response) {
  // A body that is not JSON becomes a discarded value instead of an exception. Text reads that as
  // empty, so the error still carries the status and the step.
  json body = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  const std::string type = Text(body, "type");
  return {type, HttpStatusError(fmt::format("acme: error: {} :: {} :: {} :: {}", response.status,
                                            step, type, Text(body, "detail")),
                                response.status)};
}

// Retry-After in seconds (RFC 8555 section 8.2); the default pause when absent or a date.
std::chrono::milliseconds PauseOf(const http::Response& response) {
  auto header = response.Header("Retry-After");
  if (!header) return kDefaultPollPause;
  long seconds = 0;
  auto [end, ec] = std::from_chars(header->data(), header->data() + header->size(), seconds);
  // The whole header must be a number: "120" gives 120 s, while "1.5" stops at the point and falls
  // back to 500 ms, as do a date, a negative number and one too large for long.
  if (ec != std::errc() || end != header->data() + header->size() || seconds < 0) {
    return kDefaultPollPause;
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

// Directory, nonce and signed requests all start here, which gives each of them the same trust
// anchors and time limit.
http::Request Client::BaseRequest(std::string method, std::string url) const {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.ca_file = settings_.caFile;
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(http::RequestTimeLimit());
  return request;
}

Result<std::unique_ptr<Client>> Client::Connect(const Context& ctx, Settings settings,
                                                AccountKey key) {
  // Built before the fetch because BaseRequest reads settings_. The constructor is private, so
  // std::make_unique cannot call it.
  std::unique_ptr<Client> client(new Client(std::move(settings), std::move(key)));
  http::Request request = client->BaseRequest("GET", client->settings_.directoryUrl);
  auto response = http::Do(ctx, request);
  if (!response) return Fail(StepError("directory", request.url, response.error()));
  if (response->status != 200) {
    return Failf("acme: directory: unexpected answer {}", response->Status());
  }
  // An answer that is not JSON leaves all three URLs empty and is refused by the check below.
  json directory = json::parse(response->body, nullptr, false);
  client->newNonceUrl_ = Text(directory, "newNonce");
  client->newAccountUrl_ = Text(directory, "newAccount");
  client->newOrderUrl_ = Text(directory, "newOrder");
  if (client->newNonceUrl_.empty() || client->newAccountUrl_.empty() ||
      client->newOrderUrl_.empty()) {
    return Failf("acme: directory: no newNonce, newAccount and newOrder in the answer");
  }
  return client;
}

Result<std::string> Client::Nonce(const Context& ctx) {
  if (nonce_) {
    std::string nonce = std::move(*nonce_);
    // Moving the text out leaves the optional engaged, so without the reset the next request would
    // take an empty nonce.
    nonce_.reset();
    return nonce;
  }
  // Reached only when no earlier answer left a nonce, as on the first request after Connect.
  auto response = http::Do(ctx, BaseRequest("HEAD", newNonceUrl_));
  if (!response) return Fail(StepError("newNonce", newNonceUrl_, response.error()));
  auto nonce = response->Header("Replay-Nonce");
  if (!nonce || nonce->empty()) {
    return Failf("acme: newNonce: no Replay-Nonce in the answer {}", response->Status());
  }
  return *nonce;
}

Result<Client::Answer> Client::Post(const Context& ctx, std::string_view step,
                                    const std::string& url, const std::string& payload,
                                    const Signer& kid, bool wantPem) {
  // Each attempt builds the header and signs again, because the signature covers the nonce.
  for (int attempt = 1;; ++attempt) {
    auto nonce = Nonce(ctx);
    if (!nonce) return Fail(nonce.error());
    // The signed "url" has to match the address the request is sent to, so both come from `url`.
    json header = {{"nonce", *nonce}, {"url", url}};
    if (kid) {
      header["kid"] = *kid;
    } else {
      header["jwk"] = key_.Jwk();
    }
    auto jws = key_.Sign(std::move(header), payload);
    if (!jws) return Fail(jws.error());

    http::Request request = BaseRequest("POST", url);
    request.headers.push_back({"Content-Type", "application/jose+json"});
    if (wantPem) request.headers.push_back({"Accept", "application/pem-certificate-chain"});
    request.body = std::move(*jws);
    auto response = http::Do(ctx, request);
    if (!response) return Fail(StepError(step, url, response.error()));
    // Stored before the status is looked at, since refusals carry a nonce too: the retry after
    // "badNonce" then uses this one and saves a HEAD request.
    if (auto next = response->Header("Replay-Nonce"); next && !next->empty()) nonce_ = *next;

    if (response->status >= 400) {
      Problem problem = ProblemOf(step, *response);
      // Attempts 1 to 9 go round again on "badNonce"; the tenth refusal is returned like any other
      // error.
      if (problem.type == kBadNonce && attempt < kNonceAttempts) continue;
      return Fail(std::move(problem.error));
    }
    Answer answer{std::move(*response), nullptr};
    if (!wantPem) {
      // Parses the copy inside `answer`, as `response` has been moved from. For a PEM answer this
      // is skipped and the body stays null.
      answer.body = json::parse(answer.response.body, nullptr, false);
      if (answer.body.is_discarded() || !answer.body.is_object()) {
        return Failf("acme: {}: the answer is no JSON object", step);
      }
    }
    return answer;
  }
}

Result<json> Client::PollUntilFinal(const Context& ctx, std::string_view step,
                                    const std::string& url, const Signer& kid,
                                    std::string_view pendingStatuses) {
  // Counted from this call, so each authorization and the order get the full time limit of their
  // own.
  const auto deadline = Context::Clock::now() + settings_.certificateTimeout;
  for (;;) {
    // The empty payload makes this a read of the resource that changes nothing.
    auto answer = Post(ctx, step, url, "", kid);
    if (!answer) return Fail(answer.error());
    const std::string status = Text(answer->body, "status");
    // pendingStatuses lists whole words separated by blanks.
    if (status.empty() ||
        (" " + std::string(pendingStatuses) + " ").find(" " + status + " ") == std::string::npos) {
      return std::move(answer->body);
    }
    const auto pause = PauseOf(answer->response);
    // Checked before sleeping, so a pause that would end past the deadline fails at once: with a
    // limit of 30 s, a Retry-After of 60 is not waited for.
    if (Context::Clock::now() + pause > deadline) {
      return Fail(Error(
          fmt::format("acme: {}: still {} after {} s", step, status,
                      std::chrono::duration_cast<std::chrono::seconds>(settings_.certificateTimeout)
                          .count()),
          ErrorKind::kTimeout));
    }
    // A wait cut short returns the context's own error, so the caller can tell a cancellation from
    // the time-out above.
    if (!ctx.SleepFor(pause)) return Fail(*ctx.Err());
  }
}

Result<Registration> Client::Register(const Context& ctx, const std::string& email) {
  json payload = {{"termsOfServiceAgreed", true}};
  if (!email.empty()) payload["contact"] = json::array({"mailto:" + email});
  // Without a signer Post sends the public key itself, as there is no account URL to name yet.
  auto answer = Post(ctx, "newAccount", newAccountUrl_, CompactJson(payload), std::nullopt);
  if (!answer) return Fail(answer.error());
  Registration registration;
  registration.accountUrl = answer->response.Header("Location").value_or("");
  registration.status = Text(answer->body, "status");
  // Later requests name the account by this URL, so a registration without it would be of no use.
  if (registration.accountUrl.empty()) {
    return Failf("acme: newAccount: no account URL in the answer");
  }
  return registration;
}

// Proves control of one domain: reads the authorization, presents the answer, asks the authority
// to check it and waits for the result. An authorization that is already valid returns early
// without touching the solver.
Result<> Client::Authorize(const Context& ctx, const Signer& kid, const std::string& url,
                           ChallengeSolver& solver) {
  auto authz = Post(ctx, "authorization", url, "", kid);
  if (!authz) return Fail(authz.error());
  const std::string domain = Text(Member(authz->body, "identifier"), "value");
  if (Text(authz->body, "status") == "valid") {
    log::Printf("[INFO] [{}] acme: authorization already valid", domain);
    return {};
  }
  const json* challenge = nullptr;
  // A missing list is null and yields no candidates, so it ends in the error below. If several
  // challenges match, the last one is used. The pointer refers into authz->body, which must stay
  // alive and unchanged while it is in use.
  for (const auto& candidate : Member(authz->body, "challenges")) {
    if (Text(candidate, "type") == solver.ChallengeType()) challenge = &candidate;
  }
  if (challenge == nullptr) {
    return Failf("acme: no {} challenge offered for {}", solver.ChallengeType(), domain);
  }
  const std::string token = Text(*challenge, "token");
  const std::string challengeUrl = Text(*challenge, "url");
  // The thumbprint ties the token to this account key. Present and CleanUp get the same text, so a
  // solver can find again what it published.
  const std::string keyAuth = token + "." + key_.Thumbprint();

  log::Printf("[INFO] [{}] acme: answering the {} challenge", domain, solver.ChallengeType());
  // Cleaned up whatever happens, a failed Present included: it may have left a record.
  auto outcome = [&]() -> Result<> {
    // The answer has to be in place before the authority is asked, since it may look at once.
    if (auto presented = solver.Present(domain, token, keyAuth); !presented) return presented;
    // The payload is an empty object, not empty text: "{}" asks for validation, while "" would
    // only read the challenge.
    auto asked = Post(ctx, "challenge", challengeUrl, "{}", kid);
    if (!asked) return Fail(asked.error());
    // Polls the authorization and not the challenge, because its status decides whether the order
    // can go on.
    auto final = PollUntilFinal(ctx, "authorization", url, kid, "pending processing");
    if (!final) return Fail(final.error());
    if (Text(*final, "status") == "valid") return {};
    // The failed challenge carries the authority's reason.
    std::string detail;
    for (const auto& candidate : Member(*final, "challenges")) {
      if (Text(candidate, "type") == solver.ChallengeType()) {
        detail = Text(Member(candidate, "error"), "detail");
      }
    }
    return Failf("acme: authorization for {} is {}: {}", domain, Text(*final, "status"), detail);
  }();
  // Runs only once the outcome is known, as the authority may read the answer until then. A failed
  // clean-up is logged and leaves the outcome as it was.
  if (auto cleaned = solver.CleanUp(domain, token, keyAuth); !cleaned) {
    log::Printf("[WARN] [{}] acme: clean-up failed: {}", domain, cleaned.error());
  }
  if (outcome) log::Printf("[INFO] [{}] acme: authorization valid", domain);
  return outcome;
}

// Carries one order from request to download. The order matters: the authorizations must be valid
// before finalization, and the certificate URL appears only once the order is final.
Result<Certificate> Client::Obtain(const Context& ctx, const Registration& account,
                                   const std::string& name, ChallengeSolver& solver) {
  const Signer kid = account.accountUrl;
  log::Printf("[INFO] [{}] acme: ordering a certificate", name);
  json payload = {{"identifiers", json::array({{{"type", "dns"}, {"value", name}}})}};
  auto order = Post(ctx, "newOrder", newOrderUrl_, CompactJson(payload), kid);
  if (!order) return Fail(order.error());
  // The order's own URL comes only in this header, and the polling after finalization needs it.
  const std::string orderUrl = order->response.Header("Location").value_or("");
  const std::string finalizeUrl = Text(order->body, "finalize");
  if (orderUrl.empty() || finalizeUrl.empty()) {
    return Failf("acme: newOrder: no order or finalize URL in the answer");
  }
  // Authorizations are handled one after another, and the first failure gives up the order.
  for (const auto& authzUrl : Member(order->body, "authorizations")) {
    if (!authzUrl.is_string()) return Failf("acme: newOrder: malformed authorization list");
    if (auto done = Authorize(ctx, kid, authzUrl.get<std::string>(), solver); !done) {
      return Fail(done.error());
    }
  }

  // Made after the authorizations, so a failed one costs no key. Only the CSR is sent; the private
  // key stays in `request` until it is moved into the result.
  auto request = MakeCertificateRequest({name});
  if (!request) return Fail(request.error());
  json csr = {{"csr", base64::EncodeUrl(request->csrDer, /*pad=*/false)}};
  auto finalized = Post(ctx, "finalize", finalizeUrl, CompactJson(csr), kid);
  if (!finalized) return Fail(finalized.error());
  // "ready" still counts as unfinished here, so an order that has not yet moved on after
  // finalization is polled again. Statuses outside the list, such as "invalid", end the wait and
  // are reported below.
  auto final = PollUntilFinal(ctx, "order", orderUrl, kid, "pending ready processing");
  if (!final) return Fail(final.error());
  const std::string certificateUrl = Text(*final, "certificate");
  if (Text(*final, "status") != "valid" || certificateUrl.empty()) {
    return Failf("acme: order for {} is {}", name, Text(*final, "status"));
  }
  // wantPem asks for the PEM chain and skips the JSON check, which a certificate would fail.
  auto chain = Post(ctx, "certificate", certificateUrl, "", kid, /*wantPem=*/true);
  if (!chain) return Fail(chain.error());
  log::Printf("[INFO] [{}] acme: certificate issued", name);
  return Certificate{name, std::move(chain->response.body), std::move(request->keyPem)};
}

}  // namespace kestovan::acme

#include "internal/certbot/resolver.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <charconv>
#include <cstring>
#include <functional>

namespace kestovan::certbot {

namespace {

constexpr size_t kAnswerSize = 65536;

// A resolver state for one look-up, aimed at `server` when it is not empty.
class ResolverState {
 public:
  ResolverState() { std::memset(&state_, 0, sizeof state_); }
  ~ResolverState() {
    if (open_) res_nclose(&state_);
  }
  ResolverState(const ResolverState&) = delete;
  ResolverState& operator=(const ResolverState&) = delete;

  Result<> Open(const std::string& server) {
    if (res_ninit(&state_) != 0) return Failf("cannot read the resolver configuration");
    open_ = true;
    if (server.empty()) return {};
    const size_t colon = server.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    unsigned port = 0;
    const char* portText = server.data() + colon + 1;
    const char* end = server.data() + server.size();
    if (colon == std::string::npos ||
        inet_pton(AF_INET, server.substr(0, colon).c_str(), &address.sin_addr) != 1 ||
        std::from_chars(portText, end, port).ptr != end || port == 0 || port > 65535) {
      return Failf("invalid DNS resolver address \"{}\" (want A.B.C.D:PORT)", server);
    }
    address.sin_port = htons(static_cast<uint16_t>(port));
    state_.nsaddr_list[0] = address;
    state_.nscount = 1;
    return {};
  }

  res_state get() { return &state_; }

 private:
  struct __res_state state_;
  bool open_ = false;
};

Error NoRecord(const std::string& name, std::string_view typeName) {
  return Error(fmt::format("lookup {}: no {} record", name, typeName), ErrorKind::kNotFound);
}

// Runs the query and calls `take` with each answer record of `type`.
Result<> Query(const std::string& server, const std::string& name, int type,
               std::string_view typeName,
               const std::function<void(const ns_msg&, const ns_rr&)>& take) {
  ResolverState state;
  if (auto opened = state.Open(server); !opened) {
    return Failf("lookup {}: {}", name, opened.error().message());
  }
  std::string answer(kAnswerSize, '\0');
  auto* buffer = reinterpret_cast<unsigned char*>(answer.data());
  const int size = res_nquery(state.get(), name.c_str(), ns_c_in, type, buffer, kAnswerSize);
  if (size < 0) {
    switch (state.get()->res_h_errno) {
      case HOST_NOT_FOUND:
        return Fail(Error(fmt::format("lookup {}: no such host", name), ErrorKind::kNotFound));
      case NO_DATA:
        return Fail(NoRecord(name, typeName));
      default:
        return Failf("lookup {}: server misbehaving", name);
    }
  }
  ns_msg message;
  if (ns_initparse(buffer, size, &message) != 0) {
    return Failf("lookup {}: server misbehaving", name);
  }
  int found = 0;
  for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
    ns_rr record;
    if (ns_parserr(&message, ns_s_an, i, &record) != 0) continue;
    if (ns_rr_type(record) != type) continue;
    take(message, record);
    ++found;
  }
  if (found == 0) return Fail(NoRecord(name, typeName));
  return {};
}

}  // namespace

Result<std::vector<std::string>> Resolver::LookupTXT(const std::string& name) const {
  std::vector<std::string> records;
  auto done = Query(server_, name, ns_t_txt, "TXT", [&](const ns_msg&, const ns_rr& record) {
    // The record data is a sequence of <length><bytes> character-strings.
    const unsigned char* data = ns_rr_rdata(record);
    const size_t size = ns_rr_rdlen(record);
    std::string joined;
    for (size_t at = 0; at < size;) {
      const size_t length = data[at];
      const size_t take = std::min(length, size - at - 1);
      joined.append(reinterpret_cast<const char*>(data + at + 1), take);
      at += 1 + length;
    }
    records.push_back(std::move(joined));
  });
  if (!done) return Fail(done.error());
  return records;
}

Result<std::string> Resolver::LookupCNAME(const std::string& name) const {
  std::string target;
  auto done =
      Query(server_, name, ns_t_cname, "CNAME", [&](const ns_msg& message, const ns_rr& record) {
        char expanded[NS_MAXDNAME];
        if (target.empty() && dn_expand(ns_msg_base(message), ns_msg_end(message),
                                        ns_rr_rdata(record), expanded, sizeof expanded) >= 0) {
          target = std::string(expanded) + ".";
        }
      });
  if (!done) return Fail(done.error());
  if (target.empty()) return Failf("lookup {}: server misbehaving", name);
  return target;
}

}  // namespace kestovan::certbot

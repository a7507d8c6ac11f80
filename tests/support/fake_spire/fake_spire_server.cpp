/*
 * Answers the SPIRE entry and bundle calls over gRPC from one in-memory State. The server object
 * and both services hold that State through a shared_ptr, and its mutex guards it, so what a test
 * sets through the control methods shows in the next call. An RPC takes the mutex, waits while the
 * hang switch is on, then works on the stored data under the same lock. Entries come from AddEntry
 * or from clients' creations and end up in one list, which listing, deletion and EntryLines read.
 */
#include "tests/support/fake_spire/fake_spire_server.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>

namespace kestovan::fake_spire {

namespace entryv1 = ::spire::api::server::entry::v1;
namespace bundlev1 = ::spire::api::server::bundle::v1;

struct FakeSpireServer::State {
  mutable std::mutex mu;
  std::condition_variable changed;
  // Set once by the constructor before the server starts.
  int page_size = 0;
  // Shared by AddEntry and BatchCreateEntry and never lowered, so the id of a deleted entry is not
  // given out again.
  int next_id = 1;
  std::vector<types::Entry> entries;
  std::map<std::string, std::string> refused_paths;
  std::vector<std::string> bundle;
  bool hang = false;
  bool page_in_a_loop = false;
  int list_calls = 0;
  int create_calls = 0;
  int delete_calls = 0;

  // Holds a call while the server hangs, until its caller gives up.
  void WaitWhileHanging(std::unique_lock<std::mutex>& lock, grpc::ServerContext* context) {
    // The wait releases the mutex, so SetHang and other calls can go on meanwhile. SetHang
    // notifies `changed`, but a cancelled call does not, hence the 20 ms limit after which
    // IsCancelled is asked again. A cancelled call also returns from here, and its method then
    // runs on and is counted.
    while (hang && !context->IsCancelled()) {
      changed.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
};

class FakeSpireServer::EntryService final : public entryv1::Entry::Service {
 public:
  explicit EntryService(std::shared_ptr<State> state) : state_(std::move(state)) {}

  grpc::Status ListEntries(grpc::ServerContext* context, const entryv1::ListEntriesRequest* request,
                           entryv1::ListEntriesResponse* response) override {
    std::unique_lock lock(state_->mu);
    state_->WaitWhileHanging(lock, context);
    ++state_->list_calls;
    // Pointers into State::entries stay valid because the mutex is held until the answer has been
    // filled.
    std::vector<const types::Entry*> matching;
    for (const auto& entry : state_->entries) {
      // Only the SPIFFE ID filter is applied, as an exact match of trust domain and path; without
      // it every entry matches.
      if (request->has_filter() && request->filter().has_by_spiffe_id()) {
        const auto& wanted = request->filter().by_spiffe_id();
        if (entry.spiffe_id().trust_domain() != wanted.trust_domain() ||
            entry.spiffe_id().path() != wanted.path()) {
          continue;
        }
      }
      matching.push_back(&entry);
    }
    // A page token is the decimal offset of the next page in the matching entries. With 5 matches
    // and pages of 2, the answers carry "2", then "4", then no token. In loop mode the token is
    // ignored and `start` stays 0, so a list longer than one page offers the same next token for
    // ever.
    size_t start = 0;
    if (!request->page_token().empty() && !state_->page_in_a_loop) {
      try {
        // stoul throws for text that is no number and for one out of range; both become
        // INVALID_ARGUMENT instead of leaving the handler as an exception.
        start = std::stoul(request->page_token());
      } catch (const std::exception&) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad page token");
      }
    }
    const int asked = request->page_size();
    // A request can only make pages smaller: with page_size 50, asking for 10 gives 10, while 0 or
    // 80 gives 50.
    const size_t size =
        static_cast<size_t>(asked > 0 && asked < state_->page_size ? asked : state_->page_size);
    // An offset at or past the end, as after deletions between two pages, gives an empty page and
    // no token.
    for (size_t i = start; i < matching.size() && i < start + size; ++i) {
      *response->add_entries() = *matching[i];
    }
    if (start + size < matching.size()) response->set_next_page_token(std::to_string(start + size));
    return grpc::Status::OK;
  }

  grpc::Status BatchCreateEntry(grpc::ServerContext* context,
                                const entryv1::BatchCreateEntryRequest* request,
                                entryv1::BatchCreateEntryResponse* response) override {
    std::unique_lock lock(state_->mu);
    state_->WaitWhileHanging(lock, context);
    ++state_->create_calls;
    // Results follow the order of the request, one for each entry. A refused entry fails only in
    // its own result: the others are still stored and the call itself returns OK.
    for (const auto& wanted : request->entries()) {
      auto* result = response->add_results();
      auto refused = state_->refused_paths.find(wanted.spiffe_id().path());
      if (refused != state_->refused_paths.end()) {
        result->mutable_status()->set_code(6);
        result->mutable_status()->set_message(refused->second);
        continue;
      }
      // Works on a copy because the request is const; an id the client has set is overwritten.
      types::Entry entry = wanted;
      entry.set_id("entry-" + std::to_string(state_->next_id++));
      state_->entries.push_back(entry);
      *result->mutable_entry() = entry;
    }
    return grpc::Status::OK;
  }

  grpc::Status BatchDeleteEntry(grpc::ServerContext* context,
                                const entryv1::BatchDeleteEntryRequest* request,
                                entryv1::BatchDeleteEntryResponse* response) override {
    std::unique_lock lock(state_->mu);
    state_->WaitWhileHanging(lock, context);
    ++state_->delete_calls;
    // Ids are handled one after another, so an id named twice is deleted the first time and
    // reported as not found the second time, while the call still returns OK.
    for (const std::string& id : request->ids()) {
      auto* result = response->add_results();
      result->set_id(id);
      auto& entries = state_->entries;
      auto found = std::find_if(entries.begin(), entries.end(),
                                [&](const types::Entry& entry) { return entry.id() == id; });
      if (found == entries.end()) {
        result->mutable_status()->set_code(5);
        result->mutable_status()->set_message("entry not found");
        continue;
      }
      entries.erase(found);
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<State> state_;
};

class FakeSpireServer::BundleService final : public bundlev1::Bundle::Service {
 public:
  explicit BundleService(std::shared_ptr<State> state) : state_(std::move(state)) {}

  grpc::Status GetBundle(grpc::ServerContext* context, const bundlev1::GetBundleRequest*,
                         types::Bundle* response) override {
    std::unique_lock lock(state_->mu);
    state_->WaitWhileHanging(lock, context);
    // The trust domain is fixed; before SetBundle the answer has no authorities.
    response->set_trust_domain("example.org");
    for (const auto& der : state_->bundle) response->add_x509_authorities()->set_asn1(der);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<State> state_;
};

FakeSpireServer::FakeSpireServer(const std::string& socket_path, int page_size)
    : target_("unix://" + socket_path), state_(std::make_shared<State>()) {
  state_->page_size = page_size;
  // gRPC keeps only raw pointers to registered services, so they must outlive server_, which the
  // header therefore declares last and which is destroyed first.
  entry_service_ = std::make_unique<EntryService>(state_);
  bundle_service_ = std::make_unique<BundleService>(state_);
  grpc::ServerBuilder builder;
  builder.AddListeningPort(target_, grpc::InsecureServerCredentials());
  builder.RegisterService(entry_service_.get());
  builder.RegisterService(bundle_service_.get());
  server_ = builder.BuildAndStart();
  // BuildAndStart returns null when it cannot listen. Throwing here means the destructor, which
  // uses server_, does not run.
  if (server_ == nullptr)
    throw std::runtime_error("the fake SPIRE server cannot listen on " + target_);
}

FakeSpireServer::~FakeSpireServer() {
  // Held calls are let go first so that they can finish; otherwise Shutdown would wait its full 5
  // s before cancelling them.
  SetHang(false);
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
}

std::string FakeSpireServer::AddEntry(types::Entry entry) {
  std::lock_guard lock(state_->mu);
  entry.set_id("entry-" + std::to_string(state_->next_id++));
  state_->entries.push_back(entry);
  return entry.id();
}

std::vector<types::Entry> FakeSpireServer::Entries() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, so the caller can read it without the lock while calls go on changing the
  // list.
  return state_->entries;
}

void FakeSpireServer::RefuseCreation(const std::string& spiffe_path, const std::string& message) {
  std::lock_guard lock(state_->mu);
  state_->refused_paths[spiffe_path] = message;
}

void FakeSpireServer::SetBundle(const std::vector<std::string>& certificates_der) {
  std::lock_guard lock(state_->mu);
  state_->bundle = certificates_der;
}

void FakeSpireServer::SetHang(bool hang) {
  std::lock_guard lock(state_->mu);
  state_->hang = hang;
  // Wakes the held calls at once when the hang ends.
  state_->changed.notify_all();
}

void FakeSpireServer::SetPageInALoop(bool loop) {
  std::lock_guard lock(state_->mu);
  state_->page_in_a_loop = loop;
}

int FakeSpireServer::list_calls() const {
  std::lock_guard lock(state_->mu);
  return state_->list_calls;
}

int FakeSpireServer::create_calls() const {
  std::lock_guard lock(state_->mu);
  return state_->create_calls;
}

int FakeSpireServer::delete_calls() const {
  std::lock_guard lock(state_->mu);
  return state_->delete_calls;
}

// Works on the snapshot from Entries(), so lines come in the order in which the entries were
// stored.
std::vector<std::string> EntryLines(const FakeSpireServer& server) {
  std::vector<std::string> lines;
  for (const auto& entry : server.Entries()) {
    std::string parent = entry.parent_id().path();
    // Keeps what follows the last slash: "/spire/agent/host-a" gives "host-a". Without a slash
    // rfind returns npos, npos + 1 wraps to 0, and the whole path stays.
    parent = parent.substr(parent.rfind('/') + 1);
    std::string uuid;
    for (const auto& selector : entry.selectors()) {
      const std::string prefix = "label:io.kestovan.service-uuid:";
      // The last matching selector wins; without one the uuid is empty and the line ends in a
      // space.
      if (selector.value().starts_with(prefix)) uuid = selector.value().substr(prefix.size());
    }
    lines.push_back(entry.spiffe_id().path() + " " + parent + " " + uuid);
  }
  return lines;
}

}  // namespace kestovan::fake_spire

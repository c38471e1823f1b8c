/*
 * Keeps a table of clients by id beside the configured client, which stands apart from it and
 * cannot be replaced or deleted. Loads and Put validate records outside the lock, then under mu_
 * settle the budget, change the table and rebuild the summary with Resummarize. Records are shared
 * and const, so a reader keeps what it found even after a Put or Delete. Summaries are swapped in
 * whole through an atomic pointer and read without the lock.
 */
#include "clients/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json_writer.h"
#include "common/text.h"

namespace mno::clients {
namespace {

Error InClient(std::string_view id, const Error& err) {
    return Error::Wrap(fmt::format("client {}, ", text::Quote(id)), err);
}

Error Refused(std::string message, Refusal refusal) {
    return Error(std::make_shared<const RegistryError>(std::move(message), refusal));
}

// A refusal that keeps the validation error's text.
Error Refused(const Error& cause, Refusal refusal) {
    return Refused(cause.Message(), refusal);
}

}  // namespace

// An error that holds no RegistryError, such as one from LoadText, counts as Invalid.
Refusal RefusalOf(const Error& err) {
    const auto* r = err.As<RegistryError>();
    return r == nullptr ? Refusal::Invalid : r->Kind();
}

Registry::Registry(Client configured, MemoryBudget* budget, Limits limits)
    : configured_(std::make_shared<const Client>(std::move(configured))), budget_(budget), limits_(limits) {
    // Resummarize expects mu_ held. It runs here so that Summarize has a summary from the start,
    // with generation 0.
    std::lock_guard lock(mu_);
    Resummarize();
}

Registry::~Registry() {
    std::lock_guard lock(mu_);
    ChargeAll(clients_, false);
}

// A stored record is const, so ApproxSize gives the same figure at release as at charge and the
// budget balances.
void Registry::ChargeAll(const Table& table, bool charge) const {
    if (budget_ == nullptr) return;
    for (const auto& [id, client] : table) {
        if (charge)
            budget_->Charge(client->ApproxSize());
        else
            budget_->Release(client->ApproxSize());
    }
}

// textBytes is the caller's measure: LoadText passes the re-encoded size, Put the size of the text
// it received. The configured client's id is refused here, so it cannot enter the table and be
// hidden behind configured_ in Find.
Result<std::shared_ptr<const Client>> Registry::Validate(const std::string& id,
                                                         const boost::json::value& record,
                                                         std::size_t textBytes) const {
    if (auto ok = ValidClientId(id); !ok) return Fail(InClient(id, ok.error()));
    if (id == configured_->id) {
        return Fail(InClient(id, Error::New("is the configured client (CLIENT_ID); its settings define it")));
    }
    if (textBytes > limits_.maxRecordBytes) {
        return Fail(InClient(id, Error::New(fmt::format("the record has {} bytes, more than the {} allowed",
                                                        textBytes, limits_.maxRecordBytes))));
    }
    auto client = ParseClient(id, record);
    if (!client) return Fail(InClient(id, client.error()));
    return std::make_shared<const Client>(std::move(*client));
}

Status Registry::LoadText(std::string_view text) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(text, ec);
    if (ec) return Fail("not JSON: " + ec.message());
    if (!v.is_object()) return Fail("the clients table must be an object from client id to client record");
    const auto& obj = v.get_object();
    if (obj.size() > limits_.maxClients) {
        return Fail(fmt::format("{} clients, more than the {} allowed", obj.size(), limits_.maxClients));
    }
    Table table;
    for (const auto& kv : obj) {
        const std::string id(kv.key());
        // The record's size as the service would write it back.
        const std::size_t bytes = json::Encode(kv.value(), false).size();
        // The first bad record ends the load before the live table is touched, so a failed load
        // leaves the old clients in place.
        MNO_TRY(auto client, Validate(id, kv.value(), bytes));
        // JSON objects may repeat a name; the table takes the last, as a parser does.
        table.insert_or_assign(id, std::move(client));
    }
    ChargeAll(table, true);
    std::lock_guard lock(mu_);
    ChargeAll(clients_, false);
    // The old records leave in table, which is destroyed after lock, so the table's references to
    // them are dropped with mu_ released.
    clients_.swap(table);
    Resummarize();
    return {};
}

Status Registry::LoadFile(const std::string& path, bool required) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    // A check that itself failed is not taken for a missing file; it goes on to the open below. A
    // missing file that is not required leaves the table as it was.
    if (!exists && !ec) {
        if (!required) return {};
        return Fail(fmt::format("clients file {}: no such file", text::Quote(path)));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return Fail(fmt::format("clients file {}: cannot read: {}", text::Quote(path),
                                ec ? ec.message() : std::string(std::strerror(errno))));
    }
    std::stringstream content;
    content << in.rdbuf();
    if (in.bad()) return Fail(fmt::format("clients file {}: cannot read", text::Quote(path)));
    // An empty file is not JSON and so fails, even when the file is not required.
    if (auto ok = LoadText(content.str()); !ok)
        return FailWrap(fmt::format("clients file {}: ", text::Quote(path)), ok.error());
    return {};
}

std::shared_ptr<const Client> Registry::Find(std::string_view id) const {
    // The configured client is answered without the lock, as configured_ is set in the constructor
    // and not changed afterwards.
    if (id == configured_->id) return configured_;
    std::lock_guard lock(mu_);
    const auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second;
}

std::shared_ptr<const Client> Registry::Configured() const {
    return configured_;
}

Status Registry::Put(const std::string& id, std::string_view recordJson) {
    // Validate would refuse this id too, but the caller is to get the kind Configured rather than
    // Invalid.
    if (id == configured_->id) {
        return Fail(
            Refused(InClient(id, Error::New("is the configured client (CLIENT_ID); its settings define it")),
                    Refusal::Configured));
    }
    // Validate checks this again; here it stops oversized text before it is parsed.
    if (recordJson.size() > limits_.maxRecordBytes) {
        return Fail(
            Refused(InClient(id, Error::New(fmt::format("the record has {} bytes, more than the {} allowed",
                                                        recordJson.size(), limits_.maxRecordBytes))),
                    Refusal::Invalid));
    }
    boost::system::error_code ec;
    const auto v = boost::json::parse(recordJson, ec);
    if (ec) return Fail(Refused(InClient(id, Error::New("not JSON: " + ec.message())), Refusal::Invalid));
    auto client = Validate(id, v, recordJson.size());
    if (!client) return Fail(Refused(client.error(), Refusal::Invalid));

    const std::size_t bytes = (*client)->ApproxSize();
    std::lock_guard lock(mu_);
    const auto it = clients_.find(id);
    // Replacing does not add to the count: with a limit of 3 and 3 clients stored, a Put for a
    // known id passes this test and a fourth id gets TooMany.
    if (it == clients_.end() && clients_.size() >= limits_.maxClients) {
        return Fail(
            Refused(InClient(id, Error::New(fmt::format("the table holds {} clients already, the most "
                                                        "allowed",
                                                        limits_.maxClients))),
                    Refusal::TooMany));
    }
    if (budget_ != nullptr) {
        if (budget_->Exhausted()) {
            return Fail(Refused(InClient(id, Error::New("the memory limit of stored state is reached")),
                                Refusal::Memory));
        }
        budget_->Charge(bytes);
        // The old size must be taken before insert_or_assign replaces the record.
        if (it != clients_.end()) budget_->Release(it->second->ApproxSize());
    }
    clients_.insert_or_assign(id, std::move(*client));
    Resummarize();
    return {};
}

Status Registry::Delete(std::string_view id) {
    if (id == configured_->id) {
        return Fail(
            Refused(InClient(id, Error::New("is the configured client (CLIENT_ID) and cannot be deleted")),
                    Refusal::Configured));
    }
    std::lock_guard lock(mu_);
    const auto it = clients_.find(id);
    if (it == clients_.end())
        return Fail(Refused(InClient(id, Error::New("no such client")), Refusal::NotFound));
    if (budget_ != nullptr) budget_->Release(it->second->ApproxSize());
    clients_.erase(it);
    Resummarize();
    return {};
}

std::string Registry::ToJSON() const {
    json::Writer w;
    w.BeginObject();
    for (const auto& client : All()) w.Key(client->id).Raw(client->ToJSON());
    w.EndObject();
    return w.Take();
}

std::string Registry::ClientJSON(std::string_view id) const {
    const auto client = Find(id);
    return client ? client->ToJSON() : std::string();
}

// Works on the copy from All, so pred runs with mu_ released and may call the registry itself.
bool Registry::AnyUses(const std::function<bool(const Client&)>& pred) const {
    for (const auto& client : All()) {
        if (pred(*client)) return true;
    }
    return false;
}

std::vector<std::shared_ptr<const Client>> Registry::All() const {
    std::vector<std::shared_ptr<const Client>> out{configured_};
    std::lock_guard lock(mu_);
    out.reserve(clients_.size() + 1);
    for (const auto& [id, client] : clients_) out.push_back(client);
    return out;
}

std::shared_ptr<const Summary> Registry::Summarize() const {
    return summary_.load(std::memory_order_acquire);
}

// Call with mu_ held: it reads clients_, and the lock keeps two writers from giving out the same
// generation. Each change adds one: 0 after construction, 1 after a load of 50 clients, 2 after a
// Put.
void Registry::Resummarize() {
    auto next = std::make_shared<Summary>();
    // Relaxed is enough here, since mu_ orders the writers; the release store below pairs with the
    // acquire in Summarize.
    const auto last = summary_.load(std::memory_order_relaxed);
    next->generation = last ? last->generation + 1 : 0;
    const auto add = [&](const Client& c) {
        auto& algs = next->idTokenAlgs;
        if (std::find(algs.begin(), algs.end(), c.idTokenAlg) == algs.end()) algs.push_back(c.idTokenAlg);
        const bool jwtOrNone = c.authMethod == AuthMethod::ClientSecretJwt ||
                               c.authMethod == AuthMethod::PrivateKeyJwt || c.authMethod == AuthMethod::None;
        // Push, a secret sent by basic or post, and RS256 together leave extended false; one
        // client that differs in any of them sets it for the whole summary.
        if (c.deliveryMode != DeliveryMode::Push || jwtOrNone || c.idTokenAlg != crypt::SigAlg::RS256)
            next->extended = true;
        // ConfiguredClient sets deliveryModeGiven, so without the second test backchannel would be
        // true for every table.
        if (c.deliveryModeGiven && !c.configured) next->backchannel = true;
    };
    add(*configured_);
    for (const auto& [id, client] : clients_) add(*client);
    // In one order whatever the table's: RS256, PS256, ES256.
    std::sort(next->idTokenAlgs.begin(), next->idTokenAlgs.end());
    summary_.store(std::move(next), std::memory_order_release);
}

std::vector<crypt::SigAlg> AlgorithmsInUse(const Registry& table) {
    // Returns a copy, as the summary may be replaced and freed once the temporary pointer is gone.
    return table.Summarize()->idTokenAlgs;
}

std::size_t Registry::Size() const {
    std::lock_guard lock(mu_);
    return clients_.size();
}

}  // namespace mno::clients

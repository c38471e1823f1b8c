// The clients table: the configured client (from the settings, always there,
// never deleted) and the clients of CLIENTS_FILE, the console and dynamic
// registration.
//
// Readers take a std::shared_ptr<const Client> snapshot that stays valid
// whatever changes later; a change replaces records, never alters one. Every
// change is validated whole before it applies; an error names the client and
// the member: `client "web-1", member "token_endpoint_auth_method": unknown
// method "private_key" (one of ...)`. Bounds: at most Limits::maxClients
// clients besides the configured one, a record's JSON at most
// Limits::maxRecordBytes, and every stored record charged to the memory
// budget (a new record is refused while the budget is exhausted). Safe from
// any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <cstdint>

#include "clients/client.h"
#include "common/error.h"
#include "common/memory_budget.h"

namespace mno::clients {

struct Limits {
    std::size_t maxClients = 1000;           // besides the configured client
    std::size_t maxRecordBytes = 16 * 1024;  // one record's JSON text
};

// What the table's clients use together, for the documents that advertise it
// (discovery, the key set). Made again at every change of the table.
struct Summary {
    std::uint64_t generation = 0;  // grows with every change
    // The ID-token algorithms in use, RS256 first (always there).
    std::vector<crypt::SigAlg> idTokenAlgs{crypt::SigAlg::RS256};
    // Some client uses poll or ping, a JWT or no method, or an algorithm other than RS256.
    bool extended = false;
    // Some client of the table (not the configured one) named a delivery mode:
    // the backchannel endpoint answers.
    bool backchannel = false;
};

// Why a Put or Delete was refused, for the console's status code.
enum class Refusal { Invalid, Configured, TooMany, Memory, NotFound };

// An error of Put or Delete; the Refusal rides in the error chain.
class RegistryError final : public ErrorNode {
  public:
    RegistryError(std::string message, Refusal refusal) : ErrorNode(std::move(message)), refusal_(refusal) {}
    Refusal Kind() const { return refusal_; }

  private:
    Refusal refusal_;
};
// The refusal of a failed change (Invalid when the error carries none).
[[nodiscard]] Refusal RefusalOf(const Error& err);

class Registry {
  public:
    // budget may be null (no accounting).
    Registry(Client configured, MemoryBudget* budget = nullptr, Limits limits = {});
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Adds the clients of a JSON text (an object from client id to record) to
    // the configured client, replacing the clients loaded before. Nothing
    // applies on error.
    [[nodiscard]] Status LoadText(std::string_view text);
    // The file at path. A missing file is no error unless required (the path
    // was named by a setting); a file that exists but cannot be read always
    // is. Errors start with `clients file "<path>": `.
    [[nodiscard]] Status LoadFile(const std::string& path, bool required);

    // The client with this id, or null.
    [[nodiscard]] std::shared_ptr<const Client> Find(std::string_view id) const;
    [[nodiscard]] std::shared_ptr<const Client> Configured() const;

    // Adds or replaces the client id by the record's JSON text, validated as
    // the file's records are. Refused: the configured client's id
    // (Refusal::Configured), an invalid id or record (Invalid), more clients
    // than the limit (TooMany), an exhausted memory budget (Memory).
    [[nodiscard]] Status Put(const std::string& id, std::string_view recordJson);
    // Removes a client: Refusal::Configured for the configured client,
    // NotFound when there is none.
    [[nodiscard]] Status Delete(std::string_view id);

    // {"<id>": record, ...}, the configured client first, then by id;
    // secrets masked.
    [[nodiscard]] std::string ToJSON() const;
    // One client's record as ToJSON writes it, or "" when there is none.
    [[nodiscard]] std::string ClientJSON(std::string_view id) const;

    // True when pred holds for some client (the configured one included).
    [[nodiscard]] bool AnyUses(const std::function<bool(const Client&)>& pred) const;
    // Every client, the configured one first.
    [[nodiscard]] std::vector<std::shared_ptr<const Client>> All() const;
    // Clients besides the configured one.
    [[nodiscard]] std::size_t Size() const;
    // What the clients use, as of the last change; cheap (no scan).
    [[nodiscard]] std::shared_ptr<const Summary> Summarize() const;

    [[nodiscard]] const Limits& GetLimits() const { return limits_; }

  private:
    using Table = std::map<std::string, std::shared_ptr<const Client>, std::less<>>;

    [[nodiscard]] Result<std::shared_ptr<const Client>> Validate(const std::string& id,
                                                                 const boost::json::value& record,
                                                                 std::size_t textBytes) const;
    void ChargeAll(const Table& table, bool charge) const;
    // Under mu_: the summary of the table as it is now.
    void Resummarize();

    const std::shared_ptr<const Client> configured_;
    MemoryBudget* const budget_;
    const Limits limits_;

    mutable std::mutex mu_;                                // guards clients_
    Table clients_;                                        // without the configured client
    std::atomic<std::shared_ptr<const Summary>> summary_;  // written under mu_, read without it
};

// The ID-token algorithms the table's clients use, RS256 first: what the
// service's key set must publish a key for (KeyRing::SetAlgorithmsInUse).
// Start-up and every change of the table (console, registration) call it.
[[nodiscard]] std::vector<crypt::SigAlg> AlgorithmsInUse(const Registry& table);

}  // namespace mno::clients

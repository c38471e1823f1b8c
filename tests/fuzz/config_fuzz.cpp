// The settings loader: the input is an environment of NAME=value lines (a
// line "secret:NAME=value" sets a default of the data file instead).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz_util.h"

using namespace mno;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::AsText(data, size);
    std::map<std::string, std::string, std::less<>> env;
    config::SecretDefaults secrets;
    while (!in.empty()) {
        const auto nl = in.find('\n');
        std::string_view line = in.substr(0, nl);
        in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
        auto& target = line.starts_with("secret:") ? secrets : env;
        if (line.starts_with("secret:")) line.remove_prefix(7);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        target.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    const config::Lookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };

    auto cfg = config::Load(lookup, secrets);
    if (!cfg) {
        fuzz::Check(!cfg.error().Message().empty(), "a failed load says why");
        return 0;
    }
    config::Warnings warnings;
    auto checked = config::Check(std::move(*cfg), warnings);
    fuzz::Check(checked || !checked.error().Message().empty(), "a failed check says why");
    if (checked)
        fuzz::Check(config::Describe(*checked).size() == config::Settings().size(), "every setting shown");
    std::vector<std::string> names;
    for (const auto& [name, value] : env) names.push_back(name);
    for (const auto& w : config::NearMisses(names))
        fuzz::Check(w.starts_with("unknown setting "), "a near miss says so");
    return 0;
}

// The console's static texts, compiled into the binary from console/assets/.
#pragma once

#include <string_view>

namespace mno::console {

extern const std::string_view kInspectorPage;  // assets/inspector.html
extern const std::string_view kOpenAPI;        // assets/openapi.json

}  // namespace mno::console

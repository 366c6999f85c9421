#include "app/startup.h"

#include <cstdlib>

#include "text/unicode.h"

namespace corvane {

std::string resolve_bind_address(const std::optional<std::string>& bind_addr, const std::optional<std::string>& port) {
    if (bind_addr) {
        std::string trimmed = trim_unicode(*bind_addr);
        if (!trimmed.empty()) return trimmed;
    }
    std::string port_text = port ? trim_unicode(*port) : "";
    if (port_text.empty()) port_text = "26170";
    return "127.0.0.1:" + port_text;
}

}  // namespace corvane

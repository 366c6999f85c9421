// Writes the API contract built from the operation table to the file named on the command
// line (resources/openapi/openapi.yaml), which the service embeds and serves.
#include <fstream>
#include <iostream>

#include "routes/discovery/openapi_document.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: corvane_contract OUTPUT.yaml\n";
        return 2;
    }
    try {
        std::string text = corvane::build_openapi_text();
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            std::cerr << "failed to write " << argv[1] << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "contract not written: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

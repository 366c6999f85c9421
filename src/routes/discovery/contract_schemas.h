#pragma once

#include <span>

namespace corvane {

// One named shape of the published contract.
struct ContractSchema {
    const char* name;
    const char* description;  // its schema-catalog description; nullptr: contract only
    const char* body;         // YAML relative to the schema's own line; nullptr: a placeholder
};

// The 314 shapes in the order the contract writes them; the schema catalog is the ones
// with a description, in the same order.
std::span<const ContractSchema> contract_schemas();

// The body the contract writes for a shape whose resource is not built yet.
inline constexpr const char* kPlaceholderSchemaBody = "type: object\nadditionalProperties: true";

}  // namespace corvane

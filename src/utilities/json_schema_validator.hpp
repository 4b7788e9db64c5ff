// Checks JSON documents against one JSON schema of the draft 2020-12 dialect; a violation
// becomes one SyntaxError with a readable message.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

class JsonSchemaValidator {
public:
    using Json = nlohmann::ordered_json;

    // Reads and checks the schema once. The file's read or parse errors pass unchanged;
    // a schema that breaks the dialect is a SyntaxError "Invalid JSON schema. Error: ...".
    explicit JsonSchemaValidator(const std::filesystem::path& schema_file);
    explicit JsonSchemaValidator(Json schema);
    ~JsonSchemaValidator();
    JsonSchemaValidator(JsonSchemaValidator&&) noexcept;
    JsonSchemaValidator& operator=(JsonSchemaValidator&&) noexcept;

    // A JSON file by path: its read or parse errors pass unchanged; a violation is a
    // SyntaxError "Invalid JSON contents. Error: <message> in <path> (<value>) vs. schema at <path>".
    void validate(const std::filesystem::path& json_contents) const;
    // A document already parsed.
    void validate(const Json& document) const;

    const Json& schema() const { return schema_; }

private:
    void _validate_schema() const;

    Json schema_;
    struct Compiled;
    std::unique_ptr<Compiled> validator_;
};

}  // namespace corvane
